// Runs pelmora.exe as a child process, the way a user or a script does, and
// captures what it printed and its exit status.
#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"

struct ToolResult {
    int exitCode = -1;
    std::string out;  // stdout, with CR LF turned into LF
    std::string err;  // stderr, likewise
};

// pelmora.exe in 'folder' (default: beside the test program), which is also
// its current folder, with these arguments, each quoted as the C run-time
// splits them. Arguments, folder and environment are UTF-8: the tool gets
// them in UTF-16, as from a console.
ToolResult RunTool(const std::vector<std::string> &args, const Environment &environment = {},
                   const std::string &folder = std::string());

// Copies pelmora.exe and pelmora.dll from beside the test program into the
// folder (named with its trailing backslash), for a run with no provider
// beside them unless the test puts one there. False when a copy fails.
bool CopyToolInto(const std::string &folder);

// A started pelmora.exe that runs on (watch); Finish waits for it.
class RunningTool {
public:
    RunningTool(const std::vector<std::string> &args, const Environment &environment,
                const std::string &folder = std::string());

    // What it has printed on stdout so far.
    std::string OutputSoFar() const;
    ToolResult Finish(unsigned timeoutMilliseconds = 30000);

private:
    ChildProcess child_;
};
