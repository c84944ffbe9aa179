// Starting the helper: its path beside the DLL, of any length; the link's
// objects, which no process inherits; and what is told when it fails.
#include "host_link.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "handover.h"
#include "pelmora.h"
#include "trace_file.h"

namespace pelmora {
namespace bridge {
namespace {

constexpr wchar_t kHostFileName[] = L"pelmora-host.exe";
// The longest path Windows has.
constexpr DWORD kLongestPath = 32768;

void *Allocate(size_t bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes); }
void Free(void *block)
{
    if (block != nullptr)
        HeapFree(GetProcessHeap(), 0, block);
}

// The text as UTF-8, in a heap block; null when there is no memory.
char *Utf8(const wchar_t *text)
{
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    char *utf8 = bytes > 0 ? static_cast<char *>(Allocate(static_cast<size_t>(bytes))) : nullptr;
    if (utf8 != nullptr)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, bytes, nullptr, nullptr);
    return utf8;
}

// The start of a trace line, in the trace's own format: the local time and
// this thread's id, then the text. Returns its length.
int LineHead(char *line, size_t room, const char *text)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    return snprintf(line, room, "%04u-%02u-%02uT%02u:%02u:%02u.%03u tid=%lu %s", now.wYear,
                    now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                    static_cast<unsigned long>(GetCurrentThreadId()), text);
}

// The trace file PELMORA_TRACE names now, into fileName; false when none.
bool TraceFileNamed(char (&fileName)[MAX_PATH])
{
    const DWORD length = GetEnvironmentVariableA("PELMORA_TRACE", fileName, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        fileName[0] = '\0';
        return false;
    }
    return true;
}

// Appends one line to the trace file, in the trace's own line format, the
// reason quoted as the trace quotes a text: quotes and backslashes escaped,
// bytes outside printable ASCII as \xNN. The helper that would have
// written the trace never ran, or broke.
void TraceHelperFault(const char *fileName, const char *function, const char *reason)
{
    if (fileName[0] == '\0')
        return;
    const size_t reasonLength = strlen(reason);
    const size_t room = 200 + strlen(function) + 4 * reasonLength;
    char *line = static_cast<char *>(Allocate(room));
    if (line == nullptr)
        return;
    char text[160];
    snprintf(text, sizeof text, "%s status=%d message=\"Unable to load DLL.\" helper-failed=\"",
             function, StatusLoadLibraryFailed);
    int head = LineHead(line, room, text);
    size_t size = head > 0 ? static_cast<size_t>(head) : 0;
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < reasonLength; ++i) {
        const unsigned char c = static_cast<unsigned char>(reason[i]);
        if (c == '"' || c == '\\') {
            line[size++] = '\\';
            line[size++] = static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            line[size++] = '\\';
            line[size++] = 'x';
            line[size++] = kHex[c >> 4];
            line[size++] = kHex[c & 15];
        } else {
            line[size++] = static_cast<char>(c);
        }
    }
    line[size++] = '"';
    line[size++] = '\r';
    line[size++] = '\n';
    // Under the mutex of the processes that trace to the file, at its end:
    // a whole line, whoever else writes there.
    pelmora::AppendTraceLineTo(fileName, line, size);
    Free(line);
}

void Report(const char *traceFile, const char *function, const wchar_t *path, const char *why,
            const wchar_t *what)
{
    char *utf8 = Utf8(path);
    const char *shown = utf8 != nullptr ? utf8 : "pelmora-host.exe";
    const size_t room = strlen(shown) + strlen(why) + 64;
    char *reason = static_cast<char *>(Allocate(room));
    if (reason != nullptr) {
        snprintf(reason, room, "%s: %s", shown, why);
        // The debugger gets the path as it is, in UTF-16.
        const size_t wideRoom = wcslen(path) + strlen(why) + 64;
        auto *line = static_cast<wchar_t *>(Allocate(wideRoom * sizeof(wchar_t)));
        if (line != nullptr) {
            _snwprintf(line, wideRoom, L"pelmora: %ls %ls: %hs\n", what, path, why);
            line[wideRoom - 1] = L'\0';
            OutputDebugStringW(line);
            Free(line);
        }
        TraceHelperFault(traceFile, function, reason);
        Free(reason);
    }
    Free(utf8);
}

// The same for a system call that failed, with the system's message.
void ReportFailedStep(const wchar_t *path, const char *step, DWORD error)
{
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                   text, sizeof text, nullptr);
    for (char *end = text + strlen(text); end > text && (end[-1] == '\n' || end[-1] == '\r');)
        *--end = '\0';
    char why[400];
    snprintf(why, sizeof why, "%s failed: system error %lu%s%s", step,
             static_cast<unsigned long>(error), text[0] ? ": " : "", text);
    ReportStartFailure(path, why);
}

// The helper's path: beside this DLL, whatever the length of its folder.
// In a heap block; null when it cannot be had.
wchar_t *HostPath(HMODULE module)
{
    for (DWORD size = MAX_PATH;; size *= 2) {
        auto *path = static_cast<wchar_t *>(Allocate((size + wcslen(kHostFileName) + 1) * sizeof(wchar_t)));
        if (path == nullptr)
            return nullptr;
        DWORD length = GetModuleFileNameW(module, path, size);
        if (length > 0 && length < size) {
            wchar_t *slash = wcsrchr(path, L'\\');
            wcscpy(slash != nullptr ? slash + 1 : path, kHostFileName);
            return path;
        }
        Free(path);
        if (length == 0 || size >= kLongestPath)
            return nullptr;
    }
}

// The path's short form, in a heap block; null when it has none.
wchar_t *ShortPath(const wchar_t *path)
{
    DWORD size = GetShortPathNameW(path, nullptr, 0);
    auto *shortPath = size > 0 ? static_cast<wchar_t *>(Allocate(size * sizeof(wchar_t))) : nullptr;
    if (shortPath != nullptr) {
        DWORD length = GetShortPathNameW(path, shortPath, size);
        if (length == 0 || length >= size) {
            Free(shortPath);
            shortPath = nullptr;
        }
    }
    return shortPath;
}

// Starts the helper at `path`, suspended, with no handle inherited: its
// command line is this process's id and the section's handle value.
bool CreateHost(const wchar_t *path, HANDLE section, PROCESS_INFORMATION *process)
{
    const size_t room = wcslen(path) + 64;
    auto *commandLine = static_cast<wchar_t *>(Allocate(room * sizeof(wchar_t)));
    if (commandLine == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    _snwprintf(commandLine, room, L"\"%ls\" %lu %lu", path,
               static_cast<unsigned long>(GetCurrentProcessId()),
               static_cast<unsigned long>(HandleValue(section)));
    commandLine[room - 1] = L'\0';
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // The helper inherits this process's environment and folder, so the
    // setting and the trace are chosen as they would be in process.
    const BOOL started = CreateProcessW(path, commandLine, nullptr, nullptr, FALSE,
                                        CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr,
                                        &startup, process);
    const DWORD error = GetLastError();
    Free(commandLine);
    SetLastError(error);
    return started != FALSE;
}

}  // namespace

void ReportStartFailure(const wchar_t *path, const char *why)
{
    char traceFile[MAX_PATH];
    TraceFileNamed(traceFile);
    Report(traceFile, "Pelmora_Init", path, why, L"cannot start the helper");
}

void ReportHelperFault(const char *function, const Link &link, const char *why)
{
    Report(link.traceFile, function, link.path, why, L"ended the helper");
}

void TraceLineTo(const char *file, const char *text)
{
    char line[512];
    int size = LineHead(line, sizeof line - 2, text);
    if (size <= 0)
        return;
    if (static_cast<size_t>(size) > sizeof line - 3)
        size = static_cast<int>(sizeof line - 3);
    line[size++] = '\r';
    line[size++] = '\n';
    pelmora::AppendTraceLineTo(file, line, static_cast<size_t>(size));
}

void CloseLink(Link *link)
{
    if (link->shared != nullptr)
        UnmapViewOfFile(link->shared);
    HANDLE owned[] = {link->section, link->host, link->job, link->startEvent};
    for (HANDLE handle : owned)
        if (handle != nullptr)
            CloseHandle(handle);
    for (HANDLE event : link->events)
        if (event != nullptr)
            CloseHandle(event);
    for (std::atomic<HANDLE> &event : link->cellEvents)
        if (HANDLE handle = event.load(std::memory_order_relaxed))
            CloseHandle(handle);
    Free(link->path);
    VirtualFree(link, 0, MEM_RELEASE);
}

Link *StartHost(HMODULE module)
{
    // Pages of its own, given back whole when it is freed: a call that used
    // a freed link would fault at once rather than read what came after.
    auto *link = static_cast<Link *>(
        VirtualAlloc(nullptr, sizeof(Link), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (link == nullptr) {
        ReportFailedStep(kHostFileName, "VirtualAlloc", GetLastError());
        return nullptr;
    }
    TraceFileNamed(link->traceFile);
    link->path = HostPath(module);
    if (link->path == nullptr) {
        ReportFailedStep(kHostFileName, "GetModuleFileNameW", GetLastError());
        CloseLink(link);
        return nullptr;
    }
    const char *step = nullptr;
    DWORD error = 0;
    auto fail = [&](const char *what) {
        step = what;
        error = GetLastError();
    };
    PROCESS_INFORMATION process{};
    do {
        link->section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                           sizeof(Shared), nullptr);
        if (link->section == nullptr) { fail("CreateFileMappingW"); break; }
        link->shared = static_cast<Shared *>(
            MapViewOfFile(link->section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Shared)));
        if (link->shared == nullptr) { fail("MapViewOfFile"); break; }
        link->startEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (link->startEvent == nullptr) { fail("CreateEventW"); break; }
        // Init and Uninit's slot is served from the start; the others get
        // their events when first wanted.
        for (uint32_t side = 0; side < 2; ++side) {
            link->events[2 * kLifecycleSlot + side] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            if (link->events[2 * kLifecycleSlot + side] == nullptr) break;
        }
        if (link->events[2 * kLifecycleSlot + 1] == nullptr) { fail("CreateEventW"); break; }

        Header &header = link->shared->header;
        header.magic = kMagic;
        header.version = kProtocolVersion;
        header.slotCount = kSlotCount;
        header.startEvent = HandleValue(link->startEvent);
        Slot &lifecycle = link->shared->slots[kLifecycleSlot];
        lifecycle.requestEvent = HandleValue(link->events[2 * kLifecycleSlot]);
        lifecycle.replyEvent = HandleValue(link->events[2 * kLifecycleSlot + 1]);
        link->shared->slots[kLifecycleSlot].wanted.store(1, std::memory_order_relaxed);
        link->started[kLifecycleSlot] = true;

        // Where the system takes no path as long as this one, the short
        // form of the same path.
        bool started = CreateHost(link->path, link->section, &process);
        if (!started && wcslen(link->path) >= MAX_PATH) {
            const DWORD longError = GetLastError();
            wchar_t *shortPath = ShortPath(link->path);
            started = shortPath != nullptr && CreateHost(shortPath, link->section, &process);
            if (!started && shortPath == nullptr)
                SetLastError(longError);
            Free(shortPath);
        }
        if (!started) { fail("CreateProcessW"); break; }
        link->host = process.hProcess;
        // A job that ends the helper when its last handle, this process's,
        // closes. Where jobs cannot be had, the helper still ends when it
        // sees this process end.
        link->job = CreateJobObjectW(nullptr, nullptr);
        if (link->job != nullptr) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            if (!SetInformationJobObject(link->job, JobObjectExtendedLimitInformation, &limits,
                                         sizeof limits) ||
                !AssignProcessToJobObject(link->job, process.hProcess)) {
                CloseHandle(link->job);
                link->job = nullptr;
            }
        }
        ResumeThread(process.hThread);
        CloseHandle(process.hThread);
    } while (false);

    if (step != nullptr) {
        ReportFailedStep(link->path, step, error);
        CloseLink(link);
        return nullptr;
    }
    return link;
}

}  // namespace bridge
}  // namespace pelmora
