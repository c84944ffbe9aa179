/*
 * Turns the text of a watch list into checked entries, or throws BadInput at the first fault, so
 * that a caller never gets part of a list. The text is cut at line feeds, each line is split into
 * words, and the words are checked and converted one after another before the entry is kept. The
 * words are views into the caller's text, so what an entry keeps of them is copied into strings.
 * The line count takes in blank and comment lines too, so that messages point to the right place.
 */
#include "watch_list.h"

#include <map>

namespace pelmora::tool {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsLabel(std::string_view text)
{
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (text.empty() || !letter(text[0]))
        return false;
    for (char c : text)
        if (!letter(c) && !(c >= '0' && c <= '9'))
            return false;
    return true;
}

// Printable ASCII but blanks and quotes: what a page, a CSV header and a
// Prometheus label show without escaping. '#' never gets here: it starts
// a comment.
bool IsUnit(std::string_view text)
{
    if (text.empty() || text.size() > kWatchUnitMaxLength)
        return false;
    // Bytes above 0x7F fail whether char is signed (negative, so below the blank) or unsigned
    // (above '~'): a UTF-8 degree sign is refused.
    for (char c : text)
        if (c <= ' ' || c > '~' || c == '"' || c == '\'')
            return false;
    return true;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// The line's words, up to a '#'.
std::vector<std::string_view> Words(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && IsBlank(line[at]))
            ++at;
        if (at == line.size() || line[at] == '#')
            break;
        std::size_t end = at;
        while (end < line.size() && !IsBlank(line[end]) && line[end] != '#')
            ++end;
        words.push_back(line.substr(at, end - at));
        // end may rest on a '#', which the next turn takes as the end of the line: "0x10#x" gives
        // the one word "0x10".
        at = end;
    }
    return words;
}

}  // namespace

std::vector<WatchEntry> ParseWatchList(std::string_view text, const std::string &file)
{
    if (text.size() > kWatchListMaxBytes)
        throw BadInput(file + ": larger than " + std::to_string(kWatchListMaxBytes) + " bytes");
    // Left in place, the mark would become part of the first label, and IsLabel would refuse it.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);

    std::vector<WatchEntry> entries;
    // Keys compare by case, so Temp and temp are two labels.
    std::map<std::string, int> labels;  // label -> line
    int lineNumber = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
        start = end == std::string_view::npos ? text.size() : end + 1;
        ++lineNumber;
        // One carriage return is taken off as part of CR LF; another one in the line is refused
        // below.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::string at = file + ", line " + std::to_string(lineNumber) + ": ";
        for (char c : line)
            if (c == '\0' || c == '\r')
                throw BadInput(at + "holds a control character");
        const std::vector<std::string_view> words = Words(line);
        if (words.empty())
            continue;
        if (words.size() != 4 && words.size() != 5)
            throw BadInput(at + "has " + std::to_string(words.size()) +
                           (words.size() == 1 ? " word" : " words") +
                           "; a line is LABEL DEVICE OFFSET TYPE [UNIT]");
        WatchEntry entry;
        entry.line = lineNumber;
        entry.label = std::string(words[0]);
        if (!IsLabel(entry.label) || entry.label.size() > kWatchLabelMaxLength)
            throw BadInput(at + "label \"" + entry.label +
                           "\" is not a letter or _ followed by letters, digits and _ (at most " +
                           std::to_string(kWatchLabelMaxLength) + ")");
        // The CSV of record starts with a column named so.
        if (EqualNoCase(entry.label, "time"))
            throw BadInput(at + "label \"" + entry.label +
                           "\" would repeat the time column of record's CSV");
        if (auto it = labels.find(entry.label); it != labels.end())
            throw BadInput(at + "label " + entry.label + " is already on line " +
                           std::to_string(it->second));
        try {
            entry.deviceText = std::string(words[1]);
            entry.device = ParseDevice(words[1]);
            entry.offset = ParseOffset(words[2]);
            entry.type = ParseType(words[3]);
        } catch (const BadInput &bad) {
            // Puts the file and line before the parser's own reason, which is given only the word.
            throw BadInput(at + bad.what());
        }
        if (words.size() == 5) {
            entry.unit = std::string(words[4]);
            if (!IsUnit(entry.unit))
                throw BadInput(at + "unit \"" + entry.unit + "\" is not 1 to " +
                               std::to_string(kWatchUnitMaxLength) +
                               " printable ASCII characters without quotes");
        }
        // The sum is taken in 64 bits, as 32 could wrap to a small number. With a type 4 bytes
        // wide, offset 0xfffffffc ends at 0xffffffff and passes; 0xfffffffd ends at 0x100000000
        // and is refused.
        if (std::uint64_t(entry.offset) + TypeWidth(entry.type) - 1 > 0xFFFFFFFFu)
            throw BadInput(at + "the " + TypeName(entry.type) +
                           " at this offset runs past the last offset 0xffffffff");
        // Checked before the entry is added: entry 1000 finds 999 and goes in, the next one
        // throws.
        if (entries.size() == kWatchListMaxEntries)
            throw BadInput(at + "more than " + std::to_string(kWatchListMaxEntries) + " entries");
        // The label goes into the map first, since the move below takes it out of entry.
        labels.emplace(entry.label, lineNumber);
        entries.push_back(std::move(entry));
    }
    if (entries.empty())
        throw BadInput(file + ": holds no entry (a line is LABEL DEVICE OFFSET TYPE [UNIT])");
    return entries;
}

}  // namespace pelmora::tool
