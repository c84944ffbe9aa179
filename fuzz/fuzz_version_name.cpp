// ParseVersionName against the model's reading of a subkey name.
// Input: one byte of flags (bit 0: the copy's allocation fails; all of it
// seeds the row's numbers before the parse), then the name, which ends at
// the input's end or its first zero byte.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "locate/search_model.h"
#include "status.h"
#include "support/check.h"
#include "support/heap.h"
#include "version_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t flags = data[0];
    const std::string name(reinterpret_cast<const char *>(data + 1),
                           strnlen(reinterpret_cast<const char *>(data + 1), size - 1));
    // Exactly the name and its zero, so that a read past them is caught.
    std::unique_ptr<char[]> text(new char[name.size() + 1]);
    std::memcpy(text.get(), name.c_str(), name.size() + 1);

    fuzz::Heap &heap = fuzz::InstallHeap();
    const bool failCopy = flags & 1;
    heap.shouldFail = [failCopy](std::size_t) { return failCopy; };

    const search_model::Version start{flags * 3 - 100, flags - 50, 7};
    pelmora::VersionEntry row{start.major, start.minor, start.patch, 42};
    int status = pelmora::ParseVersionName(text.get(), row);

    FUZZ_CHECK(std::memcmp(text.get(), name.c_str(), name.size() + 1) == 0, "the name was changed");
    FUZZ_CHECK(row.subKeyIndex == 42, "subKeyIndex changed to %d", row.subKeyIndex);
    FUZZ_CHECK(heap.allocations == 1 && heap.lastSize == name.size() + 1,
               "%ld allocations, the last of %zu bytes, for a name of %zu", heap.allocations,
               heap.lastSize, name.size());
    FUZZ_CHECK(heap.outstanding == 0, "the copy was not released");
    search_model::Version expected =
        failCopy ? search_model::Version{} : search_model::ParseName(name, start);
    FUZZ_CHECK(status == (failCopy ? StatusOutOfMemory : 0), "status %d", status);
    FUZZ_CHECK(row.major == expected.major && row.minor == expected.minor &&
                   row.patch == expected.patch,
               "\"%s\" read as %d.%d.%d, the model says %d.%d.%d", name.c_str(), row.major,
               row.minor, row.patch, expected.major, expected.minor, expected.patch);
    return 0;
}
