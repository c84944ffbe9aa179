// ComposeProviderPath against the model's provider path, bounded by a limit
// or by the text's zero, under a single-byte or a double-byte code page.
// Input: a byte of flags (bits 0-1: lead bytes none, of code page 932, or
// from a bitmap; bit 2: a null text; bit 3: the allocation fails; bit 4: no
// bound, the text is zero-terminated), the 16-byte bitmap when bits 0-1 are
// 2, two bytes of the limit unless unbounded, then the text's bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "locate/search_model.h"
#include "provider_path.h"
#include "runtime_api.h"
#include "status.h"
#include "support/check.h"
#include "support/heap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::uint8_t *end = data + size;
    auto byte = [&]() -> std::uint8_t { return data < end ? *data++ : 0; };
    const std::uint8_t flags = byte();
    std::uint8_t bitmap[16] = {};
    if (flags % 4 == 2)
        for (std::uint8_t &b : bitmap)
            b = byte();
    const bool nullText = flags & 4;
    const bool failAllocation = flags & 8;
    const bool unbounded = flags & 16;
    std::size_t limit = byte();
    limit = limit << 8 | byte();

    std::string bytes(reinterpret_cast<const char *>(data), static_cast<std::size_t>(end - data));
    if (unbounded) {
        bytes += '\0';
        limit = SIZE_MAX;
    } else {
        limit %= bytes.size() + 1;
    }
    // Exactly the text's bytes, so that a read past the limit is caught.
    std::unique_ptr<char[]> text(new char[bytes.size() + 1]);
    std::memcpy(text.get(), bytes.data(), bytes.size());

    fuzz::Heap &heap = fuzz::InstallHeap();
    heap.isLead = fuzz::LeadBytesFor(flags % 4, bitmap);
    heap.shouldFail = [failAllocation](std::size_t) { return failAllocation; };

    char sentinel = 0;
    char *path = &sentinel;
    int status = pelmora::ComposeProviderPath(nullText ? nullptr : text.get(), limit, &path);

    const std::string seen = nullText ? "" : bytes.substr(0, limit);
    const std::string expected = search_model::ProviderPath(seen, heap.isLead);
    if (expected.empty()) {
        FUZZ_CHECK(status == 0 && path == &sentinel && heap.allocations == 0,
                   "no text: status %d, %ld allocations", status, heap.allocations);
        return 0;
    }
    const std::size_t length = std::min(seen.find('\0'), seen.size());
    FUZZ_CHECK(heap.allocations == 1 && heap.lastSize == length + 13,
               "%ld allocations, the last of %zu bytes, for a text of %zu", heap.allocations,
               heap.lastSize, length);
    if (failAllocation) {
        FUZZ_CHECK(status == StatusOutOfMemory && path == &sentinel, "status %d", status);
        return 0;
    }
    FUZZ_CHECK(status == 0 && path != &sentinel, "status %d", status);
    FUZZ_CHECK(path == expected, "\"%s\" composed; the model says \"%s\"", path, expected.c_str());
    pelmora::g_runtimeApi.Release(path);
    FUZZ_CHECK(heap.outstanding == 0, "a block was left");
    return 0;
}
