// Runs pelmora.exe as a child process, the way a user or a script does, and
// captures what it printed and its exit status.
#pragma once

#include <map>
#include <string>
#include <vector>

struct ToolResult {
    int exitCode = -1;
    std::string out;  // stdout, with CR LF turned into LF
    std::string err;  // stderr, likewise
};

// Environment changes for the child: a value, or nullptr to unset the
// variable. Wine gives every process OS=Windows_NT, so a test names the
// setting here.
using Environment = std::map<std::string, const char *>;

// pelmora.exe in 'folder' (default: beside the test program), which is also
// its current folder, with these arguments, each quoted as the C run-time
// splits them.
ToolResult RunTool(const std::vector<std::string> &args, const Environment &environment = {},
                   const std::string &folder = std::string());

// A started pelmora.exe that runs on (watch); Finish waits for it.
class RunningTool {
public:
    RunningTool(const std::vector<std::string> &args, const Environment &environment,
                const std::string &folder = std::string());
    ~RunningTool();
    RunningTool(const RunningTool &) = delete;
    RunningTool &operator=(const RunningTool &) = delete;

    // What it has printed on stdout so far.
    std::string OutputSoFar() const;
    ToolResult Finish(unsigned timeoutMilliseconds = 30000);

private:
    void *process_ = nullptr;
    std::string outPath_, errPath_;
};

// A fresh empty folder under the temporary folder, with a trailing
// backslash; removed with what it holds by RemoveFolder.
std::string MakeScratchFolder(const std::string &name);
void RemoveFolder(const std::string &folder);

std::string ReadWholeFile(const std::string &path);
void WriteWholeFile(const std::string &path, const std::string &bytes);
