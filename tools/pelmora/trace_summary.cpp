#include "trace_summary.h"

#include <cctype>
#include <charconv>

namespace pelmora::tool {
namespace {

// The next word of the line, up to a blank; quoted stretches are skipped
// whole, so a quoted value may hold blanks.
std::string_view NextWord(std::string_view &rest)
{
    std::size_t i = 0;
    bool quoted = false;
    for (; i < rest.size(); ++i) {
        char c = rest[i];
        // Inside quotes a backslash takes the next character with it, so \" doesn't end the quoted
        // stretch.
        if (quoted && c == '\\') {
            ++i;
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        else if (c == ' ' && !quoted)
            break;
    }
    std::string_view word = rest.substr(0, i);
    // The blank is dropped along with the word. A backslash at the very end can push i past the
    // size, which substr and this check both allow for.
    rest.remove_prefix(i < rest.size() ? i + 1 : rest.size());
    return word;
}

// 2026-12-22T18:59:04.177
bool IsTime(std::string_view text)
{
    // Only the shape is checked, not the ranges: a month of 99 passes.
    if (text.size() != 23)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
        switch (i) {
        case 4: case 7: if (c != '-') return false; break;
        case 10: if (c != 'T') return false; break;
        case 13: case 16: if (c != ':') return false; break;
        case 19: if (c != '.') return false; break;
        default: if (!digit) return false;
        }
    }
    return true;
}

}  // namespace

bool ParseTraceLine(std::string_view line, TraceLineFields &fields)
{
    // Zero bytes before a line are where a process died before it began a
    // line it had reserved.
    while (!line.empty() && line.front() == '\0')
        line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    std::string_view rest = line;
    std::string_view time = NextWord(rest);
    std::string_view thread = NextWord(rest);
    std::string_view function = NextWord(rest);
    if (!IsTime(time) || thread.substr(0, 4) != "tid=" || function.empty() ||
        function.find('=') != std::string_view::npos)
        return false;
    fields = TraceLineFields{};
    fields.time = std::string(time);
    fields.function = std::string(function);
    while (!rest.empty()) {
        std::string_view word = NextWord(rest);
        if (word.substr(0, 7) == "offset=") {
            std::string_view value = word.substr(7);
            const bool hex = value.size() > 2 && value[0] == '0' && value[1] == 'x';
            if (hex)
                value.remove_prefix(2);
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(),
                                                fields.offset, hex ? 16 : 10);
            if (value.empty() || error != std::errc() || end != value.data() + value.size())
                return false;
            fields.hasOffset = true;
        } else if (word.substr(0, 7) == "status=") {
            std::string_view value = word.substr(7);
            int status = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), status);
            if (error != std::errc() || end != value.data() + value.size())
                return false;
            fields.hasStatus = true;
            fields.status = status;
        }
    }
    return fields.hasStatus;
}

void AddTraceLine(TraceSummary &summary, std::string_view line)
{
    // Counted before parsing, so lines equals notUnderstood plus the sum of all calls.
    ++summary.lines;
    TraceLineFields fields;
    if (!ParseTraceLine(line, fields)) {
        ++summary.notUnderstood;
        return;
    }
    if (summary.first.empty())
        summary.first = fields.time;
    // This is the time of the latest line added, not the greatest time, so lines should be added
    // in file order.
    summary.last = fields.time;
    ++summary.calls[fields.function];
    if (fields.status != 0)
        ++summary.failures[fields.status];
}

}  // namespace pelmora::tool
