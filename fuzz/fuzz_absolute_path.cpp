// IsAbsolutePath against the model, on paths of any bytes that end at the
// input's end or its first zero; the test must read nothing past the zero.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "locate/search_model.h"
#include "provider_path.h"
#include "support/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string path(reinterpret_cast<const char *>(data),
                           strnlen(reinterpret_cast<const char *>(data), size));
    std::unique_ptr<char[]> text(new char[path.size() + 1]);
    std::memcpy(text.get(), path.c_str(), path.size() + 1);
    bool absolute = pelmora::IsAbsolutePath(text.get());
    FUZZ_CHECK(absolute == search_model::IsAbsolute(path), "\"%s\": %d", path.c_str(), absolute);
    return 0;
}
