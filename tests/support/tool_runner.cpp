/*
 * Builds a command line for pelmora.exe, starts it as a child process and turns its output and
 * exit status into a ToolResult. RunTool starts and finishes in one step, while RunningTool lets a
 * test look at the output in between.
 */
#include "support/tool_runner.h"

#include <windows.h>

#include "support/wine_env.h"

namespace {

std::string WithoutCarriageReturns(const std::string &text)
{
    std::string out;
    // A CR goes just when an LF follows: "a\r\r\n" becomes "a\r\n". A CR at the very end stays, so
    // output read midway may end in half a line break.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    return out;
}

std::string Arguments(const std::vector<std::string> &args)
{
    std::string line;
    for (const std::string &arg : args)
        line += (line.empty() ? "" : " ") + QuoteArgument(arg);
    return line;
}

}  // namespace

// The program's name is appended directly, so a folder given here ends in a backslash.
RunningTool::RunningTool(const std::vector<std::string> &args, const Environment &environment,
                         const std::string &folder)
    : child_((folder.empty() ? ProgramFolder() : folder) + "pelmora.exe", Arguments(args),
             ChildOptions{environment, folder, true, true})
{
}

std::string RunningTool::OutputSoFar() const
{
    return WithoutCarriageReturns(child_.OutputSoFar());
}

ToolResult RunningTool::Finish(unsigned timeoutMilliseconds)
{
    ToolResult result;
    // Here and on a timeout exitCode stays -1 and err holds the reason.
    if (!child_.started()) {
        result.err = "pelmora.exe did not start";
        return result;
    }
    const int code = child_.Wait(timeoutMilliseconds);
    if (!child_.ended()) {
        result.err = "pelmora.exe did not end in time";
        return result;
    }
    result.exitCode = code;
    result.out = WithoutCarriageReturns(child_.output());
    result.err = WithoutCarriageReturns(child_.errors());
    return result;
}

bool CopyToolInto(const std::string &folder)
{
    // FALSE lets the copy replace a file that is already there.
    for (const char *file : {"pelmora.exe", "pelmora.dll"})
        if (!CopyFileA((ProgramFolder() + file).c_str(), (folder + file).c_str(), FALSE))
            return false;
    return true;
}

ToolResult RunTool(const std::vector<std::string> &args, const Environment &environment,
                   const std::string &folder)
{
    return RunningTool(args, environment, folder).Finish();
}
