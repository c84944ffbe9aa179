// Child processes of the Windows test programs: a program started with its
// standard output and error captured in files, so that what it printed can
// be read while it runs and no pipe is left for Wine's background processes
// to hold open.
#pragma once

#include <map>
#include <string>
#include <vector>

// Environment changes for a child: a value, or nullptr to unset the
// variable. Wine gives every process OS=Windows_NT, so a test names the
// setting here.
using Environment = std::map<std::string, const char *>;

struct ChildOptions {
    Environment environment;   // applied to this process's environment
    std::string folder;        // its current folder; empty: this process's
    bool separateErrors = false;  // false: standard error goes with the output
    // The program, arguments, folder and environment changes are UTF-8 and
    // reach the child as UTF-16, so that they may hold any character;
    // otherwise they are bytes of the active code page.
    bool utf8 = false;
};

class ChildProcess {
public:
    // Starts program (a full path, or a file of the test programs' folder)
    // with the command line's arguments as they stand. Its standard input
    // is the null device.
    ChildProcess(const std::string &program, const std::string &arguments,
                 const ChildOptions &options = {});
    // A child still running is ended.
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return process_ != nullptr; }
    // Its process id, 0 when it did not start.
    unsigned long id() const;
    // True once Wait has seen it end.
    bool ended() const { return ended_; }
    // What it has printed on standard output so far.
    std::string OutputSoFar() const;
    // Waits for the end: the exit code, or -1 when it did not start or did
    // not end in time. output() and errors() then hold what it printed.
    int Wait(unsigned timeoutMilliseconds = 0xFFFFFFFF);
    const std::string &output() const { return output_; }
    const std::string &errors() const { return errors_; }

private:
    void *process_ = nullptr;
    std::string outPath_, errPath_;
    std::string output_, errors_;
    bool ended_ = false;
};

// Runs a child to its end: its exit code, and its output through *output.
int RunChild(const std::string &program, const std::string &arguments,
             std::string *output = nullptr);

// The argument quoted as the C run-time splits a command line.
std::string QuoteArgument(const std::string &argument);
