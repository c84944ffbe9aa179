// The link to the 32-bit helper: starting it with exactly the handles it
// needs, the request slots of the calling threads, and ending it.
#include "link.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "handover.h"
#include "pelmora.h"
#include "trace_file.h"

namespace pelmora {
namespace bridge {
namespace {

constexpr wchar_t kHostFileName[] = L"pelmora-host.exe";
// How long Pelmora_Uninit waits for the helper to end before ending it.
constexpr DWORD kHostExitWaitMs = 5000;

// One started helper and what the client holds of it. A helper that died is
// kept, retired, until Pelmora_Uninit: a thread may still be looking at its
// slots.
struct Link {
    Shared *shared;
    HANDLE section;
    HANDLE host;  // the helper's process
    HANDLE job;   // ends the helper when this process ends
    HANDLE events[2 * kSlotCount];
    uint32_t generation;
    std::atomic<bool> dead;
    Link *retired;
    wchar_t path[MAX_PATH + 32];  // the helper's
};

HMODULE g_module;
CRITICAL_SECTION g_lock;  // Pelmora_Init and Pelmora_Uninit
DWORD g_slotIndex = TLS_OUT_OF_INDEXES;
// The link calls go through; published last, with release ordering.
std::atomic<Link *> g_link;
Link *g_retired;
uint32_t g_generation;
LONGLONG g_spinTicks;

class LockGuard {
public:
    LockGuard() { EnterCriticalSection(&g_lock); }
    ~LockGuard() { LeaveCriticalSection(&g_lock); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;
};

// Appends one line to the trace file that PELMORA_TRACE names, in the
// trace's own line format; the helper that would have written the trace
// never ran.
void TraceStartFailure(const char *reason)
{
    char fileName[MAX_PATH];
    DWORD length = GetEnvironmentVariableA("PELMORA_TRACE", fileName, sizeof fileName);
    if (length == 0 || length >= sizeof fileName)
        return;
    // Quoted as the trace quotes a text: quotes and backslashes escaped.
    char quoted[512];
    size_t q = 0;
    for (const char *c = reason; *c != '\0' && q + 2 < sizeof quoted; ++c) {
        if (*c == '"' || *c == '\\')
            quoted[q++] = '\\';
        quoted[q++] = static_cast<unsigned char>(*c) < 0x20 ? ' ' : *c;
    }
    quoted[q] = '\0';
    SYSTEMTIME now;
    GetLocalTime(&now);
    char line[1024];
    int written = snprintf(line, sizeof line - 2,
                           "%04u-%02u-%02uT%02u:%02u:%02u.%03u tid=%lu Pelmora_Init status=%d "
                           "message=\"Unable to load DLL.\" helper-failed=\"%s\"",
                           now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
                           now.wMilliseconds, static_cast<unsigned long>(GetCurrentThreadId()),
                           StatusLoadLibraryFailed, quoted);
    size_t size = written < 0 ? 0 : written < static_cast<int>(sizeof line - 2) ? written : sizeof line - 3;
    line[size++] = '\r';
    line[size++] = '\n';
    // Under the mutex of the processes that trace to the file, at its end:
    // a whole line, whoever else writes there.
    pelmora::AppendTraceLineTo(fileName, line, size);
}

// Tells the debugger output, and the trace when it is on, why the helper
// did not start: "<helper's path>: <reason>".
void ReportStartFailure(const wchar_t *path, const char *why)
{
    char reason[MAX_PATH * 3 + 400];
    snprintf(reason, sizeof reason, "%ls: %s", path, why);
    char line[sizeof reason + 64];
    snprintf(line, sizeof line, "pelmora: cannot start the helper %s\n", reason);
    OutputDebugStringA(line);
    TraceStartFailure(reason);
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

void CloseLink(Link *link)
{
    if (link->shared != nullptr)
        UnmapViewOfFile(link->shared);
    HANDLE owned[] = {link->section, link->host, link->job};
    for (HANDLE handle : owned)
        if (handle != nullptr)
            CloseHandle(handle);
    for (HANDLE event : link->events)
        if (event != nullptr)
            CloseHandle(event);
    HeapFree(GetProcessHeap(), 0, link);
}

// The helper's path: beside this DLL.
bool HostPath(wchar_t *path, DWORD size)
{
    DWORD length = GetModuleFileNameW(g_module, path, size);
    if (length == 0 || length >= size)
        return false;
    wchar_t *slash = wcsrchr(path, L'\\');
    size_t folder = slash != nullptr ? static_cast<size_t>(slash - path + 1) : 0;
    if (folder + wcslen(kHostFileName) + 1 > size)
        return false;
    wcscpy(path + folder, kHostFileName);
    return true;
}

// Creates the section and the events, starts the helper with only these and
// this process's handle inherited, and puts it in a job that ends it when
// this process ends. Null, with the reason told, on failure.
Link *StartHost()
{
    auto *link = static_cast<Link *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Link)));
    if (link == nullptr) {
        ReportFailedStep(kHostFileName, "HeapAlloc", ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    wchar_t *path = link->path;
    if (!HostPath(path, MAX_PATH + 32)) {
        ReportFailedStep(kHostFileName, "GetModuleFileNameW", ERROR_FILENAME_EXCED_RANGE);
        HeapFree(GetProcessHeap(), 0, link);
        return nullptr;
    }
    const char *step = nullptr;
    DWORD error = 0;
    HANDLE self = nullptr;
    HANDLE inherited[2 * kSlotCount + 2];
    PROCESS_INFORMATION process{};
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    auto fail = [&](const char *what) {
        step = what;
        error = GetLastError();
    };

    do {
        link->section = CreateFileMappingW(INVALID_HANDLE_VALUE, &inheritable, PAGE_READWRITE, 0,
                                           sizeof(Shared), nullptr);
        if (link->section == nullptr) { fail("CreateFileMappingW"); break; }
        link->shared = static_cast<Shared *>(
            MapViewOfFile(link->section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Shared)));
        if (link->shared == nullptr) { fail("MapViewOfFile"); break; }
        for (HANDLE &event : link->events) {
            event = CreateEventW(&inheritable, FALSE, FALSE, nullptr);
            if (event == nullptr) break;
        }
        if (link->events[2 * kSlotCount - 1] == nullptr) { fail("CreateEventW"); break; }
        if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                             SYNCHRONIZE, TRUE, 0)) { fail("DuplicateHandle"); break; }

        Header &header = link->shared->header;
        header.magic = kMagic;
        header.version = kProtocolVersion;
        header.slotCount = kSlotCount;
        for (uint32_t i = 0; i < kSlotCount; ++i) {
            link->shared->slots[i].requestEvent = HandleValue(link->events[2 * i]);
            link->shared->slots[i].replyEvent = HandleValue(link->events[2 * i + 1]);
        }

        size_t count = 0;
        inherited[count++] = link->section;
        inherited[count++] = self;
        for (HANDLE event : link->events)
            inherited[count++] = event;
        SIZE_T bytes = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &bytes);
        attributes = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(
            HeapAlloc(GetProcessHeap(), 0, bytes));
        if (attributes == nullptr) { step = "HeapAlloc"; error = ERROR_NOT_ENOUGH_MEMORY; break; }
        if (!InitializeProcThreadAttributeList(attributes, 1, 0, &bytes)) {
            HeapFree(GetProcessHeap(), 0, attributes);
            attributes = nullptr;
            fail("InitializeProcThreadAttributeList");
            break;
        }
        if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                       count * sizeof(HANDLE), nullptr, nullptr)) {
            fail("UpdateProcThreadAttribute");
            break;
        }

        wchar_t commandLine[MAX_PATH + 64];
        _snwprintf(commandLine, MAX_PATH + 64, L"\"%ls\" %lu %lu", path,
                   static_cast<unsigned long>(HandleValue(link->section)),
                   static_cast<unsigned long>(HandleValue(self)));
        commandLine[MAX_PATH + 63] = L'\0';
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.lpAttributeList = attributes;
        // The helper inherits this process's environment and folder, so the
        // setting and the trace are chosen as they would be in process.
        if (!CreateProcessW(path, commandLine, nullptr, nullptr, TRUE,
                            EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_NO_WINDOW,
                            nullptr, nullptr, &startup.StartupInfo, &process)) {
            fail("CreateProcessW");
            break;
        }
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

    if (attributes != nullptr) {
        DeleteProcThreadAttributeList(attributes);
        HeapFree(GetProcessHeap(), 0, attributes);
    }
    if (self != nullptr)
        CloseHandle(self);
    // Programs this process starts later must not inherit the link.
    if (link->section != nullptr)
        SetHandleInformation(link->section, HANDLE_FLAG_INHERIT, 0);
    for (HANDLE event : link->events)
        if (event != nullptr)
            SetHandleInformation(event, HANDLE_FLAG_INHERIT, 0);
    if (step != nullptr) {
        ReportFailedStep(path, step, error);
        CloseLink(link);
        return nullptr;
    }
    link->generation = ++g_generation;
    return link;
}

// The calling thread's slot in the link: the one it holds, else a free one
// it keeps until it ends; when every slot is held, one borrowed for this
// call only. The thread-local value is the link's generation and the slot's
// index + 1, so a slot of an earlier link is never taken for one of this.
class SlotLease {
public:
    explicit SlotLease(Link &link) : link_(link)
    {
        const uintptr_t held = reinterpret_cast<uintptr_t>(TlsGetValue(g_slotIndex));
        if (held != 0 && (held >> 8) == link.generation) {
            index_ = static_cast<uint32_t>(held & 0xFF) - 1;
            return;
        }
        if (Claim()) {
            const uintptr_t mine = (uintptr_t{link.generation} << 8) | (index_ + 1);
            borrowed_ = !TlsSetValue(g_slotIndex, reinterpret_cast<void *>(mine));
            return;
        }
        // Every slot is held by a thread: wait for one to come free.
        borrowed_ = true;
        while (!Claim())
            SwitchToThread();
    }
    ~SlotLease()
    {
        if (borrowed_)
            link_.shared->slots[index_].owner.store(0, std::memory_order_release);
    }
    SlotLease(const SlotLease &) = delete;
    SlotLease &operator=(const SlotLease &) = delete;

    uint32_t index() const { return index_; }

private:
    bool Claim()
    {
        for (uint32_t i = 0; i < kSlotCount; ++i) {
            uint32_t free = 0;
            if (link_.shared->slots[i].owner.compare_exchange_strong(free, 1,
                                                                      std::memory_order_acquire)) {
                index_ = i;
                return true;
            }
        }
        return false;
    }

    Link &link_;
    uint32_t index_ = 0;
    bool borrowed_ = false;
};

// Hands the slot's request over and waits for the reply; false when the
// helper ended first, which marks the link dead.
bool Exchange(Link &link, uint32_t index)
{
    Slot &slot = link.shared->slots[index];
    uint32_t number = slot.requestNumber.load(std::memory_order_relaxed) + 1;
    Publish(slot.requestNumber, number, slot.hostSleeps, link.events[2 * index]);
    if (AwaitChange(slot.replyNumber, number - 1, slot.clientSleeps, link.events[2 * index + 1],
                    link.host, g_spinTicks))
        return true;
    link.dead.store(true, std::memory_order_relaxed);
    return false;
}

// Init or Uninit in the helper, under the lock; StatusLoadLibraryFailed
// when it ended first.
int LifecycleCall(Link &link, Op op)
{
    SlotLease lease(link);
    Slot &slot = link.shared->slots[lease.index()];
    slot.op = static_cast<uint32_t>(op);
    return Exchange(link, lease.index()) ? slot.status : StatusLoadLibraryFailed;
}

// Ends the helper of this link: it ends by itself after Uninit, else it is
// ended here. Waits until it has.
void EndHost(Link &link, bool askFirst)
{
    if (askFirst && !link.dead.load(std::memory_order_relaxed))
        LifecycleCall(link, Op::Uninit);
    if (WaitForSingleObject(link.host, kHostExitWaitMs) != WAIT_OBJECT_0) {
        TerminateProcess(link.host, 1);
        WaitForSingleObject(link.host, INFINITE);
    }
    link.dead.store(true, std::memory_order_relaxed);
}

}  // namespace

int InitThroughHost()
{
    LockGuard lock;
    Link *link = g_link.load(std::memory_order_relaxed);
    if (link != nullptr && link->dead.load(std::memory_order_relaxed)) {
        // The helper died: calls of other threads may still look at its
        // slots, so its link is retired, not freed.
        g_link.store(nullptr, std::memory_order_release);
        link->retired = g_retired;
        g_retired = link;
        link = nullptr;
    }
    if (link != nullptr)
        return LifecycleCall(*link, Op::Init);

    link = StartHost();
    if (link == nullptr)
        return StatusLoadLibraryFailed;
    int status = LifecycleCall(*link, Op::Init);
    if (link->dead.load(std::memory_order_relaxed)) {
        // It started but ended before it answered: a library it needs is
        // missing, or it is not the helper of this version.
        DWORD code = 0;
        WaitForSingleObject(link->host, kHostExitWaitMs);
        GetExitCodeProcess(link->host, &code);
        char why[96];
        snprintf(why, sizeof why, "the helper ended before it answered (exit code 0x%08lX)",
                 static_cast<unsigned long>(code));
        ReportStartFailure(link->path, why);
    }
    if (status != StatusOk) {
        // Nothing is bound: the helper has no more to do.
        EndHost(*link, true);
        CloseLink(link);
        return status;
    }
    g_link.store(link, std::memory_order_release);
    return StatusOk;
}

int UninitThroughHost()
{
    LockGuard lock;
    Link *link = g_link.load(std::memory_order_relaxed);
    g_link.store(nullptr, std::memory_order_release);
    if (link != nullptr) {
        EndHost(*link, true);
        CloseLink(link);
    }
    // No access operation runs now, so the retired links can go.
    while (g_retired != nullptr) {
        Link *next = g_retired->retired;
        CloseLink(g_retired);
        g_retired = next;
    }
    ++g_generation;
    return StatusOk;
}

int CallHost(Op op, int32_t device, uint32_t offset, const char *name, void *value,
             uint32_t size, bool read)
{
    Link *link = g_link.load(std::memory_order_acquire);
    if (link == nullptr || link->dead.load(std::memory_order_relaxed))
        return StatusLoadLibraryFailed;
    size_t nameLength = 0;
    if (name != nullptr) {
        nameLength = strnlen(name, kNameMax + 1);
        // Longer than any request carries: no device has such a name here.
        if (nameLength > kNameMax)
            return StatusDeviceNotFound;
    }
    SlotLease lease(*link);
    Slot &slot = link->shared->slots[lease.index()];
    slot.op = static_cast<uint32_t>(op);
    slot.device = device;
    slot.offset = offset;
    if (!read)
        memcpy(slot.value, value, size);
    if (name != nullptr) {
        memcpy(slot.name, name, nameLength);
        slot.name[nameLength] = '\0';
    }
    if (!Exchange(*link, lease.index()))
        return StatusLoadLibraryFailed;
    int status = slot.status;
    if (read && status == StatusOk)
        memcpy(value, slot.value, size);
    return status;
}

bool AttachProcess(void *module)
{
    g_module = static_cast<HMODULE>(module);
    g_slotIndex = TlsAlloc();
    if (g_slotIndex == TLS_OUT_OF_INDEXES)
        return false;
    InitializeCriticalSection(&g_lock);
    g_spinTicks = SpinTicks(kClientSpinMicroseconds);
    return true;
}

// Unloaded while the process goes on (FreeLibrary without Pelmora_Uninit):
// the helper is ended, as nothing can reach it any more. At process exit
// nothing is done; the helper ends by itself, seeing this process end.
void DetachProcess(bool processExits)
{
    Link *link = g_link.load(std::memory_order_acquire);
    if (!processExits && link != nullptr && link->host != nullptr)
        TerminateProcess(link->host, 0);
}

// A thread that ends gives its slot back, if it holds one in the current
// link.
void DetachThread()
{
    if (g_slotIndex == TLS_OUT_OF_INDEXES)
        return;
    uintptr_t held = reinterpret_cast<uintptr_t>(TlsGetValue(g_slotIndex));
    Link *link = g_link.load(std::memory_order_acquire);
    if (held != 0 && link != nullptr && (held >> 8) == link->generation)
        link->shared->slots[(held & 0xFF) - 1].owner.store(0, std::memory_order_release);
}

}  // namespace bridge
}  // namespace pelmora

// Detach frees nothing: the loader may have unloaded what it would free.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH: return pelmora::bridge::AttachProcess(module) ? TRUE : FALSE;
    case DLL_THREAD_DETACH: pelmora::bridge::DetachThread(); break;
    case DLL_PROCESS_DETACH: pelmora::bridge::DetachProcess(reserved != nullptr); break;
    default: break;
    }
    return TRUE;
}
