// Reading pelmora.dll's call trace: each line is
//   TIME tid=N FUNCTION key=value ... status=S
// where a value may be "quoted" with backslash escapes. Free of Windows
// headers.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace pelmora::tool {

struct TraceSummary {
    long lines = 0;
    long notUnderstood = 0;           // lines that are not trace lines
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
};
bool ParseTraceLine(std::string_view line, TraceLineFields &fields);

// Adds a line to the summary.
void AddTraceLine(TraceSummary &summary, std::string_view line);

}  // namespace pelmora::tool
