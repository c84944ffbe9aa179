/*
 * Starts pelmora.exe with chosen arguments and environment, and collects its exit code and output
 * through two temporary files. The RunningTool constructor creates the files and hands them to the
 * child as stdout and stderr; OutputSoFar and Finish read them back, and the destructor kills a
 * child that is still held and deletes them. RunTool does all of this in one call. The folder and
 * file helpers at the end set up and clear away test data, and they take folders with a trailing
 * backslash.
 */
#include "tool_runner.h"

#include <windows.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "support/wine_env.h"

namespace {

std::string Quote(const std::string &arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
        return arg;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

// This process's environment with the changes, as CreateProcess takes it.
std::string EnvironmentBlock(const Environment &changes)
{
    std::map<std::string, std::string> variables;
    char *strings = GetEnvironmentStringsA();
    for (const char *entry = strings; *entry != '\0'; entry += std::strlen(entry) + 1) {
        std::string text(entry);
        // The search starts at 1 because Windows keeps entries such as =C:=C:\dir, whose names
        // begin with an equals sign.
        std::size_t equals = text.find('=', 1);
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    FreeEnvironmentStringsA(strings);
    for (const auto &change : changes) {
        if (change.second == nullptr)
            variables.erase(change.first);
        else
            variables[change.first] = change.second;
    }
    std::string block;
    for (const auto &variable : variables)
        block += variable.first + "=" + variable.second + '\0';
    // Each entry ends in a zero byte, and one more zero ends the block.
    return block + '\0';
}

// Only a CR directly before an LF goes: "a\r\r\n" becomes "a\r\n", and a CR at the very end of the
// text stays.
std::string WithoutCarriageReturns(std::string text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    return out;
}

std::string TempPath(const char *prefix)
{
    char folder[MAX_PATH], path[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    // With 0 as its number, GetTempFileName picks an unused name and also creates the file, which
    // keeps the name taken until the destructor deletes it.
    GetTempFileNameA(folder, prefix, 0, path);
    return path;
}

HANDLE Inheritable(const std::string &path)
{
    // TRUE makes the handle inheritable; without it the child could not use it as a standard
    // handle. Sharing lets OutputSoFar open the file while the child still writes to it.
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &security,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

RunningTool::RunningTool(const std::vector<std::string> &args, const Environment &environment,
                         const std::string &folder)
    : outPath_(TempPath("out")), errPath_(TempPath("err"))
{
    // The folder is joined to the name as it stands, so it must end in a backslash.
    const std::string exe = (folder.empty() ? ProgramFolder() : folder) + "pelmora.exe";
    std::string command = Quote(exe);
    for (const std::string &arg : args)
        command += " " + Quote(arg);
    std::string block = EnvironmentBlock(environment);

    HANDLE out = Inheritable(outPath_);
    HANDLE err = Inheritable(errPath_);
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
    // Reading NUL gives end of file at once, so a child that reads stdin doesn't wait for the
    // console.
    HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &security,
                            OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION info{};
    // A folder of its own is also the current one, which the system's
    // library search looks in.
    if (CreateProcessA(exe.c_str(), &command[0], nullptr, nullptr, TRUE, 0, &block[0],
                       folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
        CloseHandle(info.hThread);
        process_ = info.hProcess;
    }
    // The child has its own inherited copies, so these can be closed whether or not it started. If
    // it did not, process_ stays null and Finish reports that.
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
}

RunningTool::~RunningTool()
{
    if (process_ != nullptr) {
        TerminateProcess(process_, 99);
        // Termination completes asynchronously, and the output files can't be deleted while the
        // child still has them open.
        WaitForSingleObject(process_, 5000);
        CloseHandle(process_);
    }
    DeleteFileA(outPath_.c_str());
    DeleteFileA(errPath_.c_str());
}

std::string RunningTool::OutputSoFar() const
{
    return WithoutCarriageReturns(ReadWholeFile(outPath_));
}

// After a timeout process_ is kept, so a caller may wait again or leave the child to the
// destructor. Without a normal end, exitCode stays -1 and err holds the reason.
ToolResult RunningTool::Finish(unsigned timeoutMilliseconds)
{
    ToolResult result;
    if (process_ == nullptr) {
        result.err = "pelmora.exe did not start";
        return result;
    }
    if (WaitForSingleObject(process_, timeoutMilliseconds) != WAIT_OBJECT_0) {
        result.err = "pelmora.exe did not end in time";
        return result;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    process_ = nullptr;
    result.exitCode = static_cast<int>(code);
    result.out = WithoutCarriageReturns(ReadWholeFile(outPath_));
    result.err = WithoutCarriageReturns(ReadWholeFile(errPath_));
    return result;
}

ToolResult RunTool(const std::vector<std::string> &args, const Environment &environment,
                   const std::string &folder)
{
    RunningTool tool(args, environment, folder);
    // The result is built before the tool is destroyed, so the files are read before they are
    // deleted.
    return tool.Finish();
}

std::string MakeScratchFolder(const std::string &name)
{
    return NewScratchFolder(name) + "\\";
}

void RemoveFolder(const std::string &folder)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            // Following these two entries would recurse into the same folder or climb out of it.
            if (name == "." || name == "..")
                continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveFolder(folder + name + "\\");
            else
                DeleteFileA((folder + name).c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    // RemoveDirectory takes only an empty folder, so the contents go first and the search handle
    // is closed before this.
    RemoveDirectoryA(folder.c_str());
}

// A file that can't be opened reads as an empty string, just like an empty one.
std::string ReadWholeFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

void WriteWholeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
