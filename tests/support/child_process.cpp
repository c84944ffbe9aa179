/*
 * Starts a program with its output going to temporary files and collects its exit code and text.
 * The constructor creates the files, builds the command line and the environment block, starts the
 * child and closes its own copies of the handles. Wait then reads the files into memory once the
 * child has ended, while OutputSoFar reads the output file at any moment. The destructor ends a
 * child that still runs before it deletes the files, so results must be taken while the object
 * lives.
 */
#include "support/child_process.h"

#include <windows.h>

#include <cstring>
#include <cwchar>

#include "support/scratch.h"
#include "support/wine_env.h"

namespace {

// This process's environment with the changes, as CreateProcess takes it.
std::string EnvironmentBlock(const Environment &changes)
{
    std::map<std::string, std::string> variables;
    char *strings = GetEnvironmentStringsA();
    for (const char *entry = strings; *entry != '\0'; entry += std::strlen(entry) + 1) {
        std::string text(entry);
        // The search starts at 1 because Windows keeps entries whose name itself begins with an
        // equals sign: "=C:=C:\work" must split into "=C:" and "C:\work".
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
    // The block ends with an empty entry: A=1 and B=2 become "A=1\0B=2\0\0".
    return block + '\0';
}

std::wstring Wide(const std::string &utf8)
{
    // MultiByteToWideChar fails for a length of 0, so an empty text never gets there.
    if (utf8.empty())
        return std::wstring();
    // The first call only measures. As the length is passed explicitly, no terminating null is
    // counted or written.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                           nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], length);
    return wide;
}

// The same with UTF-8 changes, in UTF-16.
std::wstring WideEnvironmentBlock(const Environment &changes)
{
    // Read as UTF-16, so inherited values keep characters that the active code page cannot
    // express.
    std::map<std::wstring, std::wstring> variables;
    wchar_t *strings = GetEnvironmentStringsW();
    for (const wchar_t *entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
        std::wstring text(entry);
        std::size_t equals = text.find(L'=', 1);
        if (equals != std::wstring::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    FreeEnvironmentStringsW(strings);
    for (const auto &change : changes) {
        if (change.second == nullptr)
            variables.erase(Wide(change.first));
        else
            variables[Wide(change.first)] = Wide(change.second);
    }
    std::wstring block;
    for (const auto &variable : variables)
        block += variable.first + L"=" + variable.second + L'\0';
    return block + L'\0';
}

// A new, unique file of the temporary folder.
std::string TempFile(const char *prefix)
{
    char folder[MAX_PATH], path[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    // With 0 as the number the function also creates the file, which reserves the name;
    // Inheritable empties and reopens it later.
    GetTempFileNameA(folder, prefix, 0, path);
    return path;
}

HANDLE Inheritable(const std::string &path)
{
    // TRUE makes the handle inheritable, without which the child could not use it. The share mode
    // lets the file be read while the child still writes.
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &security,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool IsFullPath(const std::string &path)
{
    return path.size() > 2 && (path[1] == ':' || (path[0] == '\\' && path[1] == '\\'));
}

}  // namespace

ChildProcess::ChildProcess(const std::string &program, const std::string &arguments,
                           const ChildOptions &options)
    : outPath_(TempFile("out")), errPath_(options.separateErrors ? TempFile("err") : "")
{
    const std::string path = IsFullPath(program) ? program : ProgramFolder() + program;
    std::string line = QuoteArgument(path) + (arguments.empty() ? "" : " " + arguments);

    HANDLE out = Inheritable(outPath_);
    // Without separate errors both streams use one handle and so one file position; their text
    // lands in the order written instead of overwriting each other.
    HANDLE err = options.separateErrors ? Inheritable(errPath_) : out;
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
    HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &security,
                            OPEN_EXISTING, 0, nullptr);
    // Generic, so that one body fills both the narrow and the wide structure; the caller passes it
    // zeroed.
    auto startup = [&](auto info) {
        info.cb = sizeof info;
        info.dwFlags = STARTF_USESTDHANDLES;
        info.hStdInput = in;
        info.hStdOutput = out;
        info.hStdError = err;
        return info;
    };
    PROCESS_INFORMATION info{};
    // A folder of its own is also the current one, which the system's
    // library search looks in.
    BOOL created;
    if (options.utf8) {
        std::wstring wideLine = Wide(line);
        std::wstring block = WideEnvironmentBlock(options.environment);
        const std::wstring folder = Wide(options.folder);
        STARTUPINFOW wide = startup(STARTUPINFOW{});
        // CreateProcessW may write into the command line, so it gets a writable buffer. The flag
        // says that the block is UTF-16; the narrow call below passes 0 for bytes.
        created = CreateProcessW(Wide(path).c_str(), &wideLine[0], nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT, &block[0],
                                 folder.empty() ? nullptr : folder.c_str(), &wide, &info);
    } else {
        std::string block = EnvironmentBlock(options.environment);
        STARTUPINFOA narrow = startup(STARTUPINFOA{});
        created = CreateProcessA(path.c_str(), &line[0], nullptr, nullptr, TRUE, 0, &block[0],
                                 options.folder.empty() ? nullptr : options.folder.c_str(),
                                 &narrow, &info);
    }
    if (created) {
        CloseHandle(info.hThread);
        process_ = info.hProcess;
    }
    // The child has its own inherited copies by now, and these are closed even when the start
    // failed.
    CloseHandle(in);
    CloseHandle(out);
    if (err != out)
        CloseHandle(err);
}

ChildProcess::~ChildProcess()
{
    if (process_ != nullptr) {
        if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_, 99);
            // TerminateProcess returns before the process is gone. Its open handles do not share
            // deletion, so deleting the files too early would fail.
            WaitForSingleObject(process_, 5000);
        }
        CloseHandle(process_);
    }
    DeleteFileA(outPath_.c_str());
    if (!errPath_.empty())
        DeleteFileA(errPath_.c_str());
}

unsigned long ChildProcess::id() const { return process_ != nullptr ? GetProcessId(process_) : 0; }

std::string ChildProcess::OutputSoFar() const { return ReadFileBytes(outPath_); }

int ChildProcess::Wait(unsigned timeoutMilliseconds)
{
    if (process_ == nullptr)
        return -1;
    // A timeout leaves the child running, and Wait may be called again.
    if (WaitForSingleObject(process_, timeoutMilliseconds) != WAIT_OBJECT_0)
        return -1;
    ended_ = true;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    output_ = ReadFileBytes(outPath_);
    if (!errPath_.empty())
        errors_ = ReadFileBytes(errPath_);
    // A child that exits with 0xFFFFFFFF gives -1 too; ended() tells that apart from a timeout.
    return static_cast<int>(code);
}

int RunChild(const std::string &program, const std::string &arguments, std::string *output)
{
    ChildProcess child(program, arguments);
    // Waits without a limit. A child that did not start gives -1 and an empty output.
    int code = child.Wait();
    if (output != nullptr)
        *output = child.output();
    return code;
}

std::string QuoteArgument(const std::string &argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos)
        return argument;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only before a quote. One backslash and a quote become 1 * 2
        // + 1 = 3 backslashes and the quote; before any other character the number stays as it
        // was.
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    // The closing quote follows, so trailing backslashes are doubled; otherwise the last one in
    // "C:\my dir\" would escape it.
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}
