// Reading pelmora.dll's call trace: each line is
//   TIME tid=N FUNCTION key=value ... status=S
// where a value may be "quoted" with backslash escapes. Free of Windows
// headers.
#pragma once

#include <map>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmora::tool {

struct TraceSummary {
    long lines = 0;
    long notUnderstood = 0;           // lines that are not trace lines
    bool lastPartial = false;         // the last line has no line end
    std::string first;                // the first and last time seen
    std::string last;
    std::map<std::string, long> calls;     // per function
    std::map<int, long> failures;          // per status other than 0
};

// One line, without its line end. False when it is no trace line.
struct TraceLineFields {
    std::string time;
    std::string function;
    bool hasStatus = false;
    int status = 0;
    // The access calls' offset: hexadecimal after 0x as the library writes
    // it (offset=0x10), or decimal as older builds of it did (offset=16).
    bool hasOffset = false;
    std::uint32_t offset = 0;
};
bool ParseTraceLine(std::string_view line, TraceLineFields &fields);

// Adds a line to the summary.
void AddTraceLine(TraceSummary &summary, std::string_view line);

// Splits bytes into lines as they are read, in time linear in their number
// however long a line is, keeping at most kMaxLine bytes of one: the
// library's lines are at most 1024 bytes, and a file of other text must
// not take the memory of its longest line.
class TraceLineSplitter {
public:
    static constexpr std::size_t kMaxLine = 4096;

    // Calls onLine(line, cut) for each line that ends within 'bytes': the
    // line with its line end, or, when it was longer than kMaxLine ('cut'),
    // its first kMaxLine bytes.
    template <typename OnLine>
    void Add(std::string_view bytes, OnLine &&onLine)
    {
        while (!bytes.empty()) {
            const std::size_t end = bytes.find('\n');
            const std::size_t length = end == std::string_view::npos ? bytes.size() : end + 1;
            Keep(bytes.substr(0, length));
            bytes.remove_prefix(length);
            if (end != std::string_view::npos) {
                onLine(std::string_view(line_), cut_);
                Clear();
            }
        }
    }

    // The line begun and not yet ended, as far as it is kept.
    bool HasPending() const { return !line_.empty() || cut_; }
    std::string_view Pending() const { return line_; }
    bool PendingCut() const { return cut_; }
    void Clear()
    {
        line_.clear();
        cut_ = false;
    }

private:
    void Keep(std::string_view piece)
    {
        const std::size_t room = kMaxLine - line_.size();
        if (piece.size() > room) {
            piece = piece.substr(0, room);
            cut_ = true;
        }
        line_.append(piece.data(), piece.size());
    }

    std::string line_;
    bool cut_ = false;
};

}  // namespace pelmora::tool
