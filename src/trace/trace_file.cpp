#include "trace_file.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace pelmora {
namespace {

// What every process tracing to one file shares: a named memory of its
// own, named from the file's identity (volume and file index), so that two
// spellings of one file share it and two files never do.
struct alignas(64) SharedState {
    // The next-write offset: the end of every line reserved so far. Alone in
    // its cache line, the one word every call changes.
    volatile LONG64 next;
    char pad1[56];
    // The file's length as far as its zero bytes were written for real.
    // Changed only under the file's named mutex.
    volatile LONG64 committed;
    // Set while next and committed describe the file; cleared by the last
    // process to leave, so that the next to come reads the file again.
    volatile LONG ready;
    LONG pad2;
    // The processes tracing to the file, to tell the last one to leave.
    struct Process {
        DWORD id;
        DWORD pad;
        FILETIME created;
    } processes[64];
};

// The process's own views of the file, one chunk each, direct-mapped by
// chunk number.
constexpr int kViews = 8;
struct View {
    volatile LONG chunk;  // -1: none
    char *volatile base;
};

// Writers in the process, counted per epoch in stripes by thread, so that
// threads do not share the counter's cache line. A view goes only after
// it is taken out of the table and every writer that entered before has
// left: the epoch turns, and the old epoch's counts drain to zero.
constexpr int kStripes = 16;
struct alignas(64) Stripe {
    volatile LONG writers;
};
Stripe g_writers[2][kStripes];
volatile LONG g_epoch;

HANDLE g_file = INVALID_HANDLE_VALUE;
HANDLE g_mutex;    // guards growth, joining and leaving
HANDLE g_section;  // of g_state
SharedState *g_state;
View g_views[kViews];
// Taken to map, unmap, open and close; never by a writer that finds its
// chunk mapped.
SRWLOCK g_mapLock = SRWLOCK_INIT;
volatile LONG g_open;
volatile LONG g_complained;
const char *g_path = "";  // as OpenTraceFile was given it
int g_slot = -1;

// The thread that keeps the chunks ahead of the next-write offset grown,
// mapped and touched, so that writers seldom fault or map themselves.
HANDLE g_preparer;
HANDLE g_stopPreparing;
// How far ahead of the next-write offset pages are touched.
constexpr std::uint64_t kTouchAhead = 2 * kTraceChunkBytes;
constexpr std::uint32_t kPageBytes = 4096;

// A section and a view that MapChunk has made and not yet entered in the
// table: a process that ends with a thread in there still closes them, or
// the file could not be cut back.
HANDLE g_pendingSection;
void *g_pendingBase;

// Zero bytes to grow the file with.
const char kZeros[65536] = {};

// Waits until every writer that entered before now has left: the epoch
// turns, and the old epoch's counts drain to zero. A thread that was ended
// in the middle of a line never leaves: at process exit the wait is short.
void WaitForWriters(DWORD milliseconds = INFINITE)
{
    const LONG old = InterlockedIncrement(&g_epoch) - 1;
    const DWORD start = GetTickCount();
    for (Stripe &stripe : g_writers[old & 1])
        while (stripe.writers != 0) {
            if (milliseconds != INFINITE && GetTickCount() - start > milliseconds)
                return;
            Sleep(0);
        }
}

// Takes a view out of the table and unmaps it once no writer can still be
// using it. Under the map lock.
void Retire(View &view, bool wait = true)
{
    if (view.base == nullptr)
        return;
    InterlockedExchange(&view.chunk, -1);
    if (wait)
        WaitForWriters();
    UnmapViewOfFile(view.base);
    view.base = nullptr;
}

// The named mutex, waited for even when its last owner died holding it
// (then the shared state may be half updated, which only costs a line).
bool LockFile()
{
    DWORD result = WaitForSingleObject(g_mutex, 10000);
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

void UnlockFile() { ReleaseMutex(g_mutex); }

bool WriteAt(std::uint64_t offset, const void *bytes, DWORD length)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    return WriteFile(g_file, bytes, length, &written, &at) && written == length;
}

DWORD ReadAt(std::uint64_t offset, void *bytes, DWORD length)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return ReadFile(g_file, bytes, length, &got, &at) ? got : 0;
}

// The end of the text before `end`: zero bytes at the end are not text.
std::uint64_t TextEnd(std::uint64_t end)
{
    char block[4096];
    while (end > 0) {
        DWORD length = end < sizeof block ? static_cast<DWORD>(end) : sizeof block;
        DWORD got = ReadAt(end - length, block, length);
        if (got != length)
            return end;
        for (DWORD i = length; i > 0; --i)
            if (block[i - 1] != '\0')
                return end - length + i;
        end -= length;
    }
    return 0;
}

// Grows the file with zero bytes up to `end` at least. Under the mutex.
bool GrowTo(std::uint64_t end)
{
    std::uint64_t committed = static_cast<std::uint64_t>(g_state->committed);
    while (committed < end) {
        DWORD length = static_cast<DWORD>(
            end - committed < sizeof kZeros ? end - committed : sizeof kZeros);
        if (!WriteAt(committed, kZeros, length))
            return false;
        committed += length;
        InterlockedExchange64(&g_state->committed, static_cast<LONG64>(committed));
    }
    return true;
}

// Maps the chunk into its view, growing the file first when another
// process has not already. Under the view lock, exclusive.
bool MapChunk(std::uint64_t chunk)
{
    View &view = g_views[chunk % kViews];
    if (view.chunk == static_cast<LONG>(chunk))
        return true;
    const std::uint64_t end = (chunk + 1) * kTraceChunkBytes;
    // Lines are reserved at most a few chunks ahead of the growth, unless
    // growing failed already or the shared offset is not what this library
    // wrote: then the file is not grown by gigabytes of zero bytes.
    if (end > static_cast<std::uint64_t>(g_state->committed) + 64 * std::uint64_t{kTraceChunkBytes}) {
        ComplainOnce("cannot grow that far", ERROR_DISK_FULL);
        return false;
    }
    if (static_cast<std::uint64_t>(g_state->committed) < end) {
        if (!LockFile())
            return false;
        const bool grown = GrowTo(end);
        const DWORD error = GetLastError();
        UnlockFile();
        if (!grown) {
            ComplainOnce("cannot grow (is the disk full?)", error);
            return false;
        }
    }
    HANDLE section = CreateFileMappingA(g_file, nullptr, PAGE_READWRITE,
                                        static_cast<DWORD>(end >> 32), static_cast<DWORD>(end),
                                        nullptr);
    if (section == nullptr) {
        ComplainOnce("cannot be mapped", GetLastError());
        return false;
    }
    g_pendingSection = section;
    const std::uint64_t start = chunk * kTraceChunkBytes;
    void *base = MapViewOfFile(section, FILE_MAP_WRITE, static_cast<DWORD>(start >> 32),
                               static_cast<DWORD>(start), kTraceChunkBytes);
    g_pendingBase = base;
    DWORD error = GetLastError();
    CloseHandle(section);
    g_pendingSection = nullptr;
    if (base == nullptr) {
        ComplainOnce("cannot be mapped", error);
        return false;
    }
    Retire(view);
    view.base = static_cast<char *>(base);
    InterlockedExchange(&view.chunk, static_cast<LONG>(chunk));
    g_pendingBase = nullptr;
    return true;
}

// Where the byte at `offset` is in this process, or null when its chunk is
// not mapped. Only between a writer's entry and exit.
char *Place(std::uint64_t offset)
{
    const std::uint64_t chunk = offset / kTraceChunkBytes;
    const View &view = g_views[chunk % kViews];
    // The chunk first: a view's base is stored before its chunk number.
    if (view.chunk != static_cast<LONG>(chunk))
        return nullptr;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return view.base + offset % kTraceChunkBytes;
}

bool SameProcess(const SharedState::Process &slot, DWORD id, const FILETIME &created)
{
    return slot.id == id && slot.created.dwLowDateTime == created.dwLowDateTime &&
           slot.created.dwHighDateTime == created.dwHighDateTime;
}

// True while the process in the slot runs (the same process, not a later
// one that got its id).
bool Alive(const SharedState::Process &slot)
{
    if (slot.id == 0)
        return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, slot.id);
    if (process == nullptr)
        return GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to ask
    FILETIME created, exited, kernel, user;
    bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
                 GetProcessTimes(process, &created, &exited, &kernel, &user) &&
                 SameProcess(slot, slot.id, created);
    CloseHandle(process);
    return alive;
}

bool ThisProcess(FILETIME &created)
{
    FILETIME exited, kernel, user;
    return GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user) != 0;
}

// Joins the processes tracing to the file; the first one reads where the
// text ends. Under the mutex.
bool Join(const char *&why)
{
    if (!g_state->ready) {
        LARGE_INTEGER size;
        if (!GetFileSizeEx(g_file, &size)) {
            why = "cannot be read";
            return false;
        }
        // A file left by a process that died has zero bytes after its last
        // line; a file that ends inside a line gets its line end first.
        std::uint64_t end = TextEnd(static_cast<std::uint64_t>(size.QuadPart));
        char last = '\n';
        if (end > 0 && ReadAt(end - 1, &last, 1) != 1) {
            why = "cannot be read";
            return false;
        }
        if (last != '\n') {
            if (!WriteAt(end, "\r\n", 2)) {
                why = "cannot be written";
                return false;
            }
            end += 2;
        }
        g_state->committed = static_cast<LONG64>(
            end > static_cast<std::uint64_t>(size.QuadPart) ? end : size.QuadPart);
        g_state->next = static_cast<LONG64>(end);
        g_state->ready = 1;
    }
    FILETIME created;
    if (!ThisProcess(created)) {
        why = "cannot be shared";
        return false;
    }
    int free = -1;
    for (int i = 0; i < static_cast<int>(sizeof g_state->processes / sizeof g_state->processes[0]); ++i) {
        SharedState::Process &slot = g_state->processes[i];
        if (slot.id != 0 && !Alive(slot))
            slot = SharedState::Process{};
        if (slot.id == 0 && free < 0)
            free = i;
    }
    if (free < 0) {
        why = "is traced to by too many processes at once (64)";
        return false;
    }
    g_state->processes[free] = SharedState::Process{GetCurrentProcessId(), 0, created};
    g_slot = free;
    return true;
}

// Leaves; the last process cuts the file back to its text. Under the mutex.
void Leave()
{
    if (g_slot >= 0)
        g_state->processes[g_slot] = SharedState::Process{};
    g_slot = -1;
    for (const SharedState::Process &slot : g_state->processes)
        if (Alive(slot))
            return;
    std::uint64_t end = static_cast<std::uint64_t>(g_state->next);
    std::uint64_t committed = static_cast<std::uint64_t>(g_state->committed);
    end = TextEnd(end < committed ? end : committed);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(end);
    if (SetFilePointerEx(g_file, at, nullptr, FILE_BEGIN))
        SetEndOfFile(g_file);
    g_state->ready = 0;
}

void CloseHandles()
{
    if (g_state != nullptr)
        UnmapViewOfFile(g_state);
    g_state = nullptr;
    HANDLE *handles[] = {&g_section, &g_mutex};
    for (HANDLE *handle : handles)
        if (*handle != nullptr) {
            CloseHandle(*handle);
            *handle = nullptr;
        }
    if (g_file != INVALID_HANDLE_VALUE)
        CloseHandle(g_file);
    g_file = INVALID_HANDLE_VALUE;
}

// Keeps the next chunk grown and mapped and the pages ahead touched (a
// first write to a page of a mapping is a page fault, which costs the
// writer far more than its line). Touching is an atomic or of zero: it
// changes no byte that another process may be writing.
DWORD WINAPI Prepare(void *module)
{
    std::uint64_t touched = 0;
    for (;;) {
        const std::uint64_t next = static_cast<std::uint64_t>(g_state->next);
        const std::uint64_t target = next + kTouchAhead;
        bool busy = false;
        if (touched < next)
            touched = next - next % kPageBytes;
        if (touched < target) {
            AcquireSRWLockExclusive(&g_mapLock);
            if (!g_open) {
                ReleaseSRWLockExclusive(&g_mapLock);
                break;
            }
            for (std::uint64_t chunk = next / kTraceChunkBytes;
                 chunk <= (target - 1) / kTraceChunkBytes; ++chunk)
                if (!MapChunk(chunk))
                    break;
            // A slice of pages at a time, so that a writer that must map
            // waits little for the lock.
            const std::uint64_t sliceEnd = touched + 64 * kPageBytes < target
                                               ? touched + 64 * kPageBytes
                                               : target;
            for (; touched < sliceEnd; touched += kPageBytes) {
                char *page = Place(touched);
                if (page == nullptr)
                    break;
                __atomic_fetch_or(page, 0, __ATOMIC_RELAXED);
            }
            ReleaseSRWLockExclusive(&g_mapLock);
            busy = touched == sliceEnd;
        }
        if (WaitForSingleObject(g_stopPreparing, busy ? 0 : 2) == WAIT_OBJECT_0)
            break;
    }
    FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

// The preparing thread holds the module, so that it cannot be unloaded
// under it; it lets go as it ends.
void StartPreparing()
{
    HMODULE module = nullptr;
    g_stopPreparing = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (g_stopPreparing == nullptr ||
        !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<const char *>(&Prepare), &module))
        return;
    g_preparer = CreateThread(nullptr, 64 * 1024, Prepare, module,
                              STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (g_preparer == nullptr)
        FreeLibrary(module);
}

// Stops the preparing thread; at process exit it is gone already.
void StopPreparing(bool wait)
{
    if (g_preparer != nullptr) {
        SetEvent(g_stopPreparing);
        if (wait)
            WaitForSingleObject(g_preparer, INFINITE);
        CloseHandle(g_preparer);
        g_preparer = nullptr;
    }
    if (g_stopPreparing != nullptr)
        CloseHandle(g_stopPreparing);
    g_stopPreparing = nullptr;
}

// Everything after the preparing thread stopped; the caller holds the map
// lock. At process exit the other threads are being ended (under Wine some
// may still run for a moment) and one ended in the middle of a line left
// its count behind: the writers are waited for briefly, once.
void CloseLocked(bool atExit)
{
    if (!g_open)
        return;
    InterlockedExchange(&g_open, 0);
    if (atExit)
        WaitForWriters(200);
    for (View &view : g_views)
        Retire(view, !atExit);
    if (g_pendingBase != nullptr && g_pendingBase != g_views[0].base)
        UnmapViewOfFile(g_pendingBase);
    if (g_pendingSection != nullptr)
        CloseHandle(g_pendingSection);
    g_pendingBase = nullptr;
    g_pendingSection = nullptr;
    // Writers that came in before the trace closed may still hold g_state.
    if (!atExit) {
        WaitForWriters();
        WaitForWriters();
    }
    if (LockFile()) {
        Leave();
        UnlockFile();
    }
    CloseHandles();
}

}  // namespace

void ComplainOnce(const char *what, unsigned long error)
{
    if (InterlockedExchange(&g_complained, 1) != 0)
        return;
    char text[MAX_PATH + 200];
    int length = _snprintf(text, sizeof text - 1,
                           "pelmora: the trace file \"%s\" %s (system error %lu); calls go on "
                           "untraced\n",
                           g_path, what, error);
    text[length >= 0 ? length : sizeof text - 1] = '\0';
    OutputDebugStringA(text);
}

bool OpenTraceFile(const char *path, const char *&why, unsigned long &error)
{
    CloseTraceFile();
    g_complained = 0;
    g_path = path;
    for (View &view : g_views) {
        view.chunk = -1;
        view.base = nullptr;
    }
    // Shared for deleting too, so that a user can remove a trace whose
    // program still runs.
    g_file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION identity;
    if (g_file == INVALID_HANDLE_VALUE) {
        why = "cannot be opened for writing";
    } else if (!GetFileInformationByHandle(g_file, &identity)) {
        why = "cannot be shared";
    } else {
        char name[96];
        std::snprintf(name, sizeof name, "Local\\pelmora-trace-%08lx-%08lx%08lx-",
                      identity.dwVolumeSerialNumber, identity.nFileIndexHigh,
                      identity.nFileIndexLow);
        const std::size_t base = std::strlen(name);
        std::memcpy(name + base, "lock", 5);
        g_mutex = CreateMutexA(nullptr, FALSE, name);
        std::memcpy(name + base, "state", 6);
        if (g_mutex != nullptr)
            g_section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                           sizeof(SharedState), name);
        if (g_section != nullptr)
            g_state = static_cast<SharedState *>(
                MapViewOfFile(g_section, FILE_MAP_WRITE, 0, 0, sizeof(SharedState)));
        why = "cannot be shared";
        if (g_state != nullptr && LockFile()) {
            bool joined = Join(why);
            UnlockFile();
            if (joined) {
                InterlockedExchange(&g_open, 1);
                StartPreparing();
                return true;
            }
        }
    }
    error = GetLastError();
    CloseHandles();
    return false;
}

void AppendTraceLine(const char *line, std::size_t length)
{
    // Entered before g_open is read: a closing thread waits for the count.
    const LONG epoch = g_epoch;
    volatile LONG &writers = g_writers[epoch & 1][(GetCurrentThreadId() >> 2) % kStripes].writers;
    InterlockedIncrement(&writers);
    if (!g_open) {
        InterlockedDecrement(&writers);
        return;
    }
    const std::uint64_t at = static_cast<std::uint64_t>(
        InterlockedExchangeAdd64(&g_state->next, static_cast<LONG64>(length)));
    const std::uint64_t last = at + length - 1;
    // A chunk the preparing thread has not mapped yet: the writer maps it,
    // out of the count, which a mapping thread waits for. The bytes are
    // reserved, so the line goes there whatever happened meanwhile.
    for (int tries = 0; Place(at) == nullptr || Place(last) == nullptr; ++tries) {
        InterlockedDecrement(&writers);
        AcquireSRWLockExclusive(&g_mapLock);
        const bool mapped = g_open && MapChunk(at / kTraceChunkBytes) &&
                            MapChunk(last / kTraceChunkBytes);
        ReleaseSRWLockExclusive(&g_mapLock);
        if (!mapped || tries == 3)
            return;
        InterlockedIncrement(&writers);
        if (!g_open) {
            InterlockedDecrement(&writers);
            return;
        }
    }
    // The line end first: a line cut short by a dying process then still
    // ends, and the next line starts on a line of its own.
    char *place = Place(at);
    const std::size_t room = kTraceChunkBytes - at % kTraceChunkBytes;
    if (length <= room) {
        place[length - 1] = '\n';
        place[length - 2] = '\r';
        std::atomic_signal_fence(std::memory_order_seq_cst);
        std::memcpy(place, line, length - 2);
    } else {
        // Across the end of a chunk: the views of two chunks are not next
        // to each other.
        char *rest = Place(at + room);
        *Place(last) = '\n';
        *Place(last - 1) = '\r';
        std::atomic_signal_fence(std::memory_order_seq_cst);
        const std::size_t head = room < length - 2 ? room : length - 2;
        std::memcpy(place, line, head);
        std::memcpy(rest, line + head, length - 2 - head);
    }
    InterlockedDecrement(&writers);
}

void CloseTraceFile()
{
    StopPreparing(true);
    AcquireSRWLockExclusive(&g_mapLock);
    CloseLocked(false);
    ReleaseSRWLockExclusive(&g_mapLock);
}

void CloseTraceFileAtExit()
{
    // Without the map lock: a thread that held it is gone.
    StopPreparing(false);
    CloseLocked(true);
}

bool TraceFileOpen() { return g_open != 0; }

}  // namespace pelmora
