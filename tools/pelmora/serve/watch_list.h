// A watch list: the values a user wants recorded or served, one a line,
// LABEL DEVICE OFFSET TYPE [UNIT] separated by blanks, '#' starting a
// comment.
// Free of Windows headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parse.h"

namespace pelmora::tool {

struct WatchEntry {
    std::string label;       // unique, [a-zA-Z_][a-zA-Z0-9_]*
    std::string deviceText;  // as the file wrote it
    Device device;
    std::uint32_t offset = 0;
    ValueType type = ValueType::Int;
    int line = 0;  // 1-based line of the file
    // The value's unit as the list gives it (degC, bar, %, m/s), or empty:
    // 1 to 16 printable ASCII characters, no blanks or quotes.
    std::string unit;
};

// Entries and bytes a list may hold, so that one sample stays small.
constexpr std::size_t kWatchListMaxEntries = 1000;
constexpr std::size_t kWatchListMaxBytes = 1 << 20;
constexpr std::size_t kWatchLabelMaxLength = 64;
constexpr std::size_t kWatchUnitMaxLength = 16;

// The entries in the order of the text; BadInput "FILE, line N: REASON" at
// the first fault, or "FILE: REASON" for one of the whole file (no entry,
// too large). A UTF-8 byte order mark and CR LF line ends are accepted.
std::vector<WatchEntry> ParseWatchList(std::string_view text, const std::string &file);

}  // namespace pelmora::tool
