// Filling the version table as the search does (the first sixteen entries
// take their rows, KeepHigherVersion decides for the rest) and sorting it,
// against the model: the sixteen highest of all entries and empty rows,
// highest first, equal versions in enumeration order.
// Input: the entries' numbers, one after the other; a byte below 0xF0 is a
// small number (-1 to 4, so that ties are common), 0xF0 and above is
// followed by four bytes of a full 32-bit number.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

#include "support/check.h"
#include "support/heap.h"
#include "version_table.h"

using pelmora::VersionEntry;

namespace {

bool Higher(const VersionEntry &a, const VersionEntry &b)
{
    return std::tie(a.major, a.minor, a.patch) > std::tie(b.major, b.minor, b.patch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::uint8_t *end = data + size;
    auto number = [&]() -> int {
        std::uint8_t b = data < end ? *data++ : 0;
        if (b < 0xF0)
            return b % 6 - 1;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = value << 8 | (data < end ? *data++ : 0);
        return static_cast<int>(value);
    };
    std::vector<VersionEntry> entries;
    while (data < end && entries.size() < 64) {
        VersionEntry entry{};
        entry.major = number();
        entry.minor = number();
        entry.patch = number();
        entry.subKeyIndex = static_cast<int>(entries.size());
        entries.push_back(entry);
    }

    fuzz::InstallHeap();
    pelmora::VersionTable table;
    std::memset(&table, 0xA5, sizeof table);
    pelmora::ClearVersionTable(table);
    for (const VersionEntry &entry : entries) {
        if (entry.subKeyIndex < pelmora::kVersionTableRows)
            table.rows[entry.subKeyIndex] = entry;
        else
            pelmora::KeepHigherVersion(table, entry);
    }
    pelmora::SortVersionTable(table);

    std::vector<VersionEntry> expected = entries;
    expected.resize(std::max<std::size_t>(expected.size(), pelmora::kVersionTableRows), VersionEntry{});
    std::stable_sort(expected.begin(), expected.end(), Higher);
    for (int row = 0; row < pelmora::kVersionTableRows; ++row) {
        const VersionEntry &got = table.rows[row];
        const VersionEntry &want = expected[row];
        FUZZ_CHECK(std::memcmp(&got, &want, sizeof got) == 0,
                   "of %zu entries, row %d holds %d.%d.%d of index %d; expected %d.%d.%d of %d",
                   entries.size(), row, got.major, got.minor, got.patch, got.subKeyIndex,
                   want.major, want.minor, want.patch, want.subKeyIndex);
    }
    return 0;
}
