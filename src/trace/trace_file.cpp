#include "trace_file.h"

#include "trace_record.h"
#include "trace_rings.h"

#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "trace_line.h"

namespace pelmora {
namespace {

using namespace trace_rings;

// ---- the process's side ---------------------------------------------------

// A thread that traces, found through its thread-local slot. Records are
// freed only when the module is unloaded (a late call may still hold one);
// that of a thread that has ended is used again.
struct alignas(64) Writer {
    // Set while the thread places a line; a closing thread waits for it.
    volatile LONG busy;
    RingHeader *ring;  // null: none yet, or the trace was closed since
    char *bytes;
    std::uint32_t head;  // the thread's own copy of ring->head
    std::uint32_t woke;  // the tail at which the flusher was last woken
    HANDLE thread;       // to see when it has ended
    std::uint32_t shownThread;  // the thread id its records show
    std::uint32_t ownThread;
    bool unused;
    void *memory;  // as allocated, for ForgetTraceThreads
    // Set by whoever makes the lines of the ring: the flusher, or the
    // thread itself when its ring is full.
    volatile LONG making;
    volatile LONG waiting;  // its ring is full: the thread makes its lines itself
    char *text;  // the lines the thread makes itself; null until it first does
};

// Bytes of the lines a thread whose ring is full makes at once. A thread
// has such a buffer from its first full ring until it ends or the trace
// closes.
constexpr std::uint32_t kOwnTextBytes = 256 * 1024;

void FreeOwnText(Writer &writer)
{
    if (writer.text != nullptr) {
        VirtualFree(writer.text, 0, MEM_RELEASE);
        writer.text = nullptr;
    }
}

constexpr std::uint32_t kMaxWriters = 1024;

HANDLE g_file = INVALID_HANDLE_VALUE;
HANDLE g_mutex;  // guards the trace file's end and the side file
HANDLE g_side = INVALID_HANDLE_VALUE;
HANDLE g_sideSection;
SideHeader *g_header;
RingHeader *g_ringHeaders;
// The side file's path: the trace file's final path (a short 8.3 name
// becomes its long name, letters take the case the file has), or the
// spelling the trace was given when the system cannot say.
constexpr DWORD kSidePathChars = 1024;
wchar_t g_sidePath[kSidePathChars + sizeof kTraceRingsSuffix];
// The views of the rings this process has held, never unmapped while the
// file is open: a late line may still be written into one.
char *g_views[kMaxRings];
bool g_claimed[kMaxRings];  // held by a writer of this process
ProcessId g_self;
int g_slot = -1;

// What every traced call reads, in a cache line of its own: nothing the
// flusher changes as it goes shares it.
struct alignas(64) Hot {
    volatile LONG open;
    volatile LONG broken;  // the file cannot be written: lines are dropped
    DWORD slot;  // the thread-local slot's index + 1; 0: none (so that
                 // all of it starts as zero, before any code runs)
    HANDLE wake;  // a ring passed half full, or is full
};
Hot g_hot;
// Then what the flusher changes, from the next cache line on.
alignas(64) Writer *g_writers[kMaxWriters];
volatile LONG g_writerCount;
// Taken in this order: g_flushLock, the named mutex, g_lock.
SRWLOCK g_flushLock = SRWLOCK_INIT;  // one flush at a time in the process
SRWLOCK g_lock = SRWLOCK_INIT;       // the writer records and the views

volatile LONG g_complained;
const char *g_path = "";

HANDLE g_flusher;
HANDLE g_stopFlushing;

// The text of one flush, made from the rings' records and lines, and the
// rings it empties.
char g_batch[kBatchBytes];
std::uint32_t g_batchLength;
std::uint32_t g_largest;  // the most bytes of one ring in a flusher's round
RingHeader *g_pendingRings[kMaxRings];
bool g_making[kMaxWriters];  // the writers whose lines a flush makes
std::uint32_t g_pendingCount;
// The times of the flush's lines, their second's text kept.
TraceTimeText g_batchTime;

// Zero bytes to write into the side file. Not const, though never written:
// so it lies in memory zeroed as the DLL loads, not in the DLL's file.
char g_zeros[65536];

bool WriteAt(HANDLE file, std::uint64_t offset, const void *bytes, DWORD length)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    return WriteFile(file, bytes, length, &written, &at) && written == length;
}

DWORD ReadAt(HANDLE file, std::uint64_t offset, void *bytes, DWORD length)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return ReadFile(file, bytes, length, &got, &at) ? got : 0;
}

bool SizeOf(HANDLE file, std::uint64_t &size)
{
    LARGE_INTEGER value;
    if (!GetFileSizeEx(file, &value))
        return false;
    size = static_cast<std::uint64_t>(value.QuadPart);
    return true;
}

bool CutTo(HANDLE file, std::uint64_t size)
{
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

// The named mutex of a trace file, named from the file's identity (volume
// and file index), so that two spellings of one file share it and two files
// never do.
HANDLE OpenFileMutex(HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION identity;
    if (!GetFileInformationByHandle(file, &identity))
        return nullptr;
    char name[96];
    std::snprintf(name, sizeof name, "Local\\pelmora-trace-%08lx-%08lx%08lx-lock",
                  identity.dwVolumeSerialNumber, identity.nFileIndexHigh, identity.nFileIndexLow);
    return CreateMutexA(nullptr, FALSE, name);
}

// Taken even when its last owner died holding it: the flush record says
// what that owner left half done.
bool Lock(HANDLE mutex, DWORD milliseconds = 10000)
{
    const DWORD result = WaitForSingleObject(mutex, milliseconds);
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

// A file that ends inside a line gets its line end first. Under the mutex.
bool EndLine(HANDLE file)
{
    std::uint64_t size;
    if (!SizeOf(file, size))
        return false;
    char last = '\n';
    if (size > 0 && ReadAt(file, size - 1, &last, 1) != 1)
        return false;
    return last == '\n' || WriteAt(file, size, "\r\n", 2);
}

bool SameProcess(const ProcessId &a, const ProcessId &b)
{
    return a.id == b.id && a.createdLow == b.createdLow && a.createdHigh == b.createdHigh;
}

bool ThisProcess(ProcessId &self)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return false;
    self = ProcessId{GetCurrentProcessId(), created.dwLowDateTime, created.dwHighDateTime};
    return true;
}

// True while the process runs (the same process, not a later one that got
// its id).
bool Alive(const ProcessId &process)
{
    if (process.id == 0)
        return false;
    HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, process.id);
    if (handle == nullptr)
        return GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to ask
    FILETIME created, exited, kernel, user;
    const bool alive = WaitForSingleObject(handle, 0) == WAIT_TIMEOUT &&
                       GetProcessTimes(handle, &created, &exited, &kernel, &user) &&
                       SameProcess(process, ProcessId{process.id, created.dwLowDateTime,
                                                      created.dwHighDateTime});
    CloseHandle(handle);
    return alive;
}

std::uint32_t RingCount()
{
    const std::uint32_t rings = static_cast<std::uint32_t>(g_header->rings);
    return rings <= kMaxRings ? rings : 0;
}

std::uint64_t RingOffset(std::uint32_t index)
{
    return kRingsAt + std::uint64_t{index} * kTraceRingBytes;
}

// A view of one ring's bytes, or null.
char *MapRing(std::uint32_t index)
{
    const std::uint64_t end = RingOffset(index + 1);
    std::uint64_t size;
    if (!SizeOf(g_side, size) || size < end)
        return nullptr;
    HANDLE section = CreateFileMappingA(g_side, nullptr, PAGE_READWRITE,
                                        static_cast<DWORD>(end >> 32), static_cast<DWORD>(end),
                                        nullptr);
    if (section == nullptr)
        return nullptr;
    const std::uint64_t start = RingOffset(index);
    void *view = MapViewOfFile(section, FILE_MAP_WRITE, static_cast<DWORD>(start >> 32),
                               static_cast<DWORD>(start), kTraceRingBytes);
    CloseHandle(section);
    return static_cast<char *>(view);
}

void FreeRing(RingHeader &ring)
{
    ring.head = 0;
    ring.tail = 0;
    ring.pending = 0;
    ring.pendingTail = 0;
    ring.thread = 0;
    ring.owner.createdLow = ring.owner.createdHigh = 0;
    std::atomic_thread_fence(std::memory_order_release);
    ring.owner.id = 0;
}

// ---- flushing (all under the mutex) ------------------------------------------

// Ends what a flusher that died in the middle of one left: a write that
// got to its end stands and its rings move on; one cut short is cut back,
// and its lines are written again from the rings.
void Recover()
{
    // A batch that a flusher of this process left when it was ended.
    g_batchLength = 0;
    g_pendingCount = 0;
    if (!g_header->flushing)
        return;
    const std::uint64_t from = static_cast<std::uint64_t>(g_header->flushFrom);
    const std::uint64_t end = static_cast<std::uint64_t>(g_header->flushEnd);
    std::uint64_t size = 0;
    const bool known = from <= end && end - from <= kBatchBytes && SizeOf(g_file, size);
    const bool complete = known && size >= end;
    if (known && !complete && size > from)
        CutTo(g_file, from);
    const std::uint32_t rings = RingCount();
    for (std::uint32_t i = 0; i < rings; ++i) {
        RingHeader &ring = g_ringHeaders[i];
        if (!ring.pending)
            continue;
        const std::uint32_t tail = static_cast<std::uint32_t>(ring.tail);
        const std::uint32_t to = static_cast<std::uint32_t>(ring.pendingTail);
        if (complete && to - tail <= static_cast<std::uint32_t>(ring.head) - tail)
            ring.tail = static_cast<LONG>(to);
        ring.pending = 0;
    }
    g_header->flushing = 0;
}

// Writes the batch, its text at `text` (the flusher's, or that of a
// thread making its own lines), at the trace file's end, recording first
// where it will end.
void Commit(const char *text = g_batch)
{
    if (g_batchLength == 0)
        return;
    std::uint64_t from = 0;
    const bool known = SizeOf(g_file, from);
    bool written = known;
    if (known) {
        g_header->flushFrom = static_cast<LONG64>(from);
        g_header->flushEnd = static_cast<LONG64>(from + g_batchLength);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        g_header->flushing = 1;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        written = WriteAt(g_file, from, text, g_batchLength);
    }
    const DWORD error = GetLastError();
    if (known && !written)
        CutTo(g_file, from);
    for (std::uint32_t i = 0; i < g_pendingCount; ++i) {
        RingHeader &ring = *g_pendingRings[i];
        if (written)
            __atomic_store_n(&ring.tail, ring.pendingTail, __ATOMIC_RELEASE);
        ring.pending = 0;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    g_header->flushing = 0;
    g_batchLength = 0;
    g_pendingCount = 0;
    if (!written) {
        // The lines stay in the rings, for whoever comes after this process.
        InterlockedExchange(&g_hot.broken, 1);
        ComplainOnce("cannot be written (is the disk full?)", error);
    }
}

// Makes one line, at most kLineBytes, the batch.
void Note(const char *line, std::size_t length)
{
    std::memcpy(g_batch, line, length);
    g_batchLength = static_cast<std::uint32_t>(length);
}

// Copies `length` bytes of a ring from position `at` on.
void CopyOut(char *to, const char *bytes, std::uint32_t at, std::uint32_t length)
{
    at %= kTraceRingBytes;
    const std::uint32_t first = length < kTraceRingBytes - at ? length : kTraceRingBytes - at;
    std::memcpy(to, bytes + at, first);
    std::memcpy(to + first, bytes, length - first);
}

// Makes the lines of a ring's entries from position `at` on, up to `head`,
// at `out`, as many as `room` holds: a record's line is made with the
// clock, a line of text is copied. Returns the position reached; `damaged`
// when an entry there is not one this library writes. Stops early once
// `stop` is set.
std::uint32_t MakeText(const char *bytes, std::uint32_t at, std::uint32_t head,
                       const TraceClock &clock, TraceTimeText &time, char *out,
                       std::uint32_t room, std::uint32_t &used, bool &damaged,
                       const volatile LONG *stop = nullptr)
{
    damaged = head - at > kTraceRingBytes;
    for (unsigned n = 1; !damaged && at != head && room - used >= kLineBytes; ++n) {
        if (stop != nullptr && n % 64 == 0 && *stop)
            break;
        if (static_cast<std::uint8_t>(bytes[at % kTraceRingBytes]) == kRecordMark) {
            TraceRecord record;
            char name[kTraceNameBytes];
            damaged = head - at < sizeof record;
            if (!damaged) {
                CopyOut(reinterpret_cast<char *>(&record), bytes, at, sizeof record);
                damaged = !RecordValid(record) || head - at - sizeof record < record.nameBytes;
            }
            if (!damaged) {
                CopyOut(name, bytes, at + sizeof record, record.nameBytes);
                used += static_cast<std::uint32_t>(RecordText(record, name, clock, time, out + used));
                at += sizeof record + record.nameBytes;
            }
        } else {
            // A line of text, to its LF (or as much of it as there is room for).
            std::uint32_t end = at;
            const std::uint32_t most = room - used;
            while (end != head && end - at < most && bytes[end++ % kTraceRingBytes] != '\n') {
            }
            CopyOut(out + used, bytes, at, end - at);
            used += end - at;
            at = end;
        }
    }
    return at;
}

enum class Collected { Nothing, All, Some };

// Adds the lines of a ring's entries to the batch, as many as it has room
// for. Some: the batch is full before the ring's end.
Collected Collect(RingHeader &ring, const char *bytes, const TraceClock &clock,
                  const volatile LONG *stop)
{
    const std::uint32_t head = static_cast<std::uint32_t>(__atomic_load_n(&ring.head, __ATOMIC_ACQUIRE));
    const std::uint32_t tail = static_cast<std::uint32_t>(ring.tail);
    if (head == tail || g_hot.broken)
        return Collected::Nothing;
    bool damaged;
    const std::uint32_t at = MakeText(bytes, tail, head, clock, g_batchTime, g_batch, kBatchBytes,
                                      g_batchLength, damaged, stop);
    if (damaged && at == tail) {
        // The ring's bytes mean nothing from here on: they are dropped.
        ring.tail = static_cast<LONG>(head);
        ComplainOnce("has a damaged side file", ERROR_FILE_CORRUPT);
        return Collected::Nothing;
    }
    // Damage after whole entries: those are written, and the next look at
    // the ring, after this batch, drops the rest.
    if (at - tail > g_largest)
        g_largest = at - tail;
    ring.pendingTail = static_cast<LONG>(at);
    ring.pending = 1;
    g_pendingRings[g_pendingCount++] = &ring;
    return at == head ? Collected::All : Collected::Some;
}

// Writes the lines of one ring, batch after batch while the batch fills;
// true when it had any. Those of other rings collected before are written
// with them.
// Stops early once `stop` is set.
bool CollectAll(RingHeader &ring, const char *bytes, const TraceClock &clock,
                const volatile LONG *stop = nullptr)
{
    bool any = false;
    for (;;) {
        const Collected collected = Collect(ring, bytes, clock, stop);
        any |= collected != Collected::Nothing;
        if (collected != Collected::Some || (stop != nullptr && *stop))
            return any;
        Commit();
        if (g_hot.broken)
            return any;
    }
}

// Writes the lines of this process's rings; true when there were any.
bool FlushOwn(bool lockWriters = true)
{
    if (lockWriters)
        AcquireSRWLockShared(&g_lock);
    bool any = false;
    const TraceClock clock = CurrentTraceClock();
    const std::uint32_t count = static_cast<std::uint32_t>(g_writerCount);
    // With lines in more than one ring, a thread whose ring is full makes
    // its own lines, beside the flusher making those of the others; with
    // lines in one ring, the flusher makes them while the thread goes on.
    std::uint32_t withLines = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const RingHeader *ring = g_writers[i]->ring;
        withLines += ring != nullptr && ring->head != ring->tail;
    }
    const bool share = lockWriters && withLines > 1;
    // Writes what is collected and leaves the rings to their threads again.
    auto commit = [count] {
        Commit();
        for (std::uint32_t i = 0; i < count; ++i)
            if (g_making[i]) {
                g_making[i] = false;
                InterlockedExchange(&g_writers[i]->making, 0);
            }
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        Writer &writer = *g_writers[i];
        // Leaving the file (lockWriters false), no thread of the process
        // makes lines any more: one that ended at exit may have left its
        // mark set.
        g_making[i] = writer.ring != nullptr && !(share && writer.waiting) &&
                      (!lockWriters || InterlockedCompareExchange(&writer.making, 1, 0) == 0);
        if (g_making[i]) {
            // Kept with the ring for whoever writes its lines should this
            // process die.
            writer.ring->clock = clock;
            any |= CollectAll(*writer.ring, writer.bytes, clock, share ? &writer.waiting : nullptr);
            // Its thread found its ring full meanwhile: the rest is its own.
            if (share && writer.waiting)
                commit();
        }
    }
    if (lockWriters)
        ReleaseSRWLockShared(&g_lock);
    commit();
    return any;
}

bool OwnPending()
{
    AcquireSRWLockShared(&g_lock);
    bool pending = false;
    const std::uint32_t count = static_cast<std::uint32_t>(g_writerCount);
    for (std::uint32_t i = 0; i < count && !pending; ++i) {
        const RingHeader *ring = g_writers[i]->ring;
        pending = ring != nullptr && ring->head != ring->tail;
    }
    ReleaseSRWLockShared(&g_lock);
    return pending;
}

// Frees the rings of this process's threads that have ended, once their
// lines are written.
void ReleaseEnded()
{
    AcquireSRWLockExclusive(&g_lock);
    const std::uint32_t count = static_cast<std::uint32_t>(g_writerCount);
    for (std::uint32_t i = 0; i < count; ++i) {
        Writer &writer = *g_writers[i];
        if (writer.unused || writer.busy || writer.thread == nullptr ||
            WaitForSingleObject(writer.thread, 0) != WAIT_OBJECT_0)
            continue;
        if (writer.ring != nullptr) {
            if (writer.ring->head != writer.ring->tail)
                continue;
            g_claimed[writer.ring - g_ringHeaders] = false;
            FreeRing(*writer.ring);
            writer.ring = nullptr;
        }
        CloseHandle(writer.thread);
        writer.thread = nullptr;
        FreeOwnText(writer);
        writer.unused = true;
    }
    ReleaseSRWLockExclusive(&g_lock);
}

// Writes the lines of rings whose process is gone (or of this process, but
// held by no thread of it), frees those rings, and the slots of processes
// that are gone. True when a process other than this one still traces.
bool SweepLeft()
{
    for (ProcessId &process : g_header->processes)
        if (process.id != 0 && !SameProcess(process, g_self) && !Alive(process))
            process = ProcessId{};
    // The processes the rings name, asked once each.
    ProcessId asked[16] = {};
    bool alive[16] = {};
    std::uint32_t askedCount = 0;
    auto ownerAlive = [&](const ProcessId &owner) {
        for (std::uint32_t i = 0; i < askedCount; ++i)
            if (SameProcess(asked[i], owner))
                return alive[i];
        const bool result = Alive(owner);
        if (askedCount < 16) {
            asked[askedCount] = owner;
            alive[askedCount++] = result;
        }
        return result;
    };
    // One ring at a time, each mapped only while its lines are written: a
    // 32-bit process has no room for every ring at once.
    bool others = false;
    const std::uint32_t rings = RingCount();
    std::uint64_t sideSize = 0;
    SizeOf(g_side, sideSize);
    for (std::uint32_t i = 0; i < rings; ++i) {
        RingHeader &ring = g_ringHeaders[i];
        const ProcessId owner = ring.owner;
        if (owner.id == 0)
            continue;
        const bool mine = SameProcess(owner, g_self);
        if (mine ? g_claimed[i] : ownerAlive(owner)) {
            others |= !mine;
            continue;
        }
        char *temporary = g_views[i] != nullptr ? nullptr : MapRing(i);
        const char *bytes = g_views[i] != nullptr ? g_views[i] : temporary;
        if (bytes != nullptr) {
            const TraceClock clock = ring.clock;
            CollectAll(ring, bytes, clock);
            Commit();
        }
        // A ring past the side file's end is damaged: its lines are gone.
        // One that cannot be mapped now, or written, waits for whoever can.
        if ((bytes != nullptr && ring.head == ring.tail) || sideSize < RingOffset(i + 1))
            FreeRing(ring);
        else
            others = true;
        if (temporary != nullptr)
            UnmapViewOfFile(temporary);
    }
    for (const ProcessId &process : g_header->processes)
        others |= process.id != 0 && !SameProcess(process, g_self);
    return others;
}

// ---- the side file ----------------------------------------------------------

// Closes the handle unless it is `closed` already, and makes it that.
void CloseIfOpen(HANDLE &handle, HANDLE closed)
{
    if (handle != closed)
        CloseHandle(handle);
    handle = closed;
}

void CloseSide()
{
    for (std::uint32_t i = 0; i < kMaxRings; ++i) {
        if (g_views[i] != nullptr)
            UnmapViewOfFile(g_views[i]);
        g_views[i] = nullptr;
        g_claimed[i] = false;
    }
    if (g_header != nullptr)
        UnmapViewOfFile(g_header);
    g_header = nullptr;
    g_ringHeaders = nullptr;
    CloseIfOpen(g_sideSection, nullptr);
    CloseIfOpen(g_side, INVALID_HANDLE_VALUE);
}

void CloseAll()
{
    CloseSide();
    CloseIfOpen(g_mutex, nullptr);
    CloseIfOpen(g_file, INVALID_HANDLE_VALUE);
}

bool HeaderValid(const SideHeader &header, std::uint64_t size)
{
    return header.magic == kMagic && header.version == kVersion &&
           header.ringBytes == kTraceRingBytes && header.maxRings == kMaxRings &&
           static_cast<std::uint32_t>(header.rings) <= kMaxRings &&
           size >= RingOffset(static_cast<std::uint32_t>(header.rings));
}

// Opens the side file of g_path and maps its headers; with `create`, makes
// it, or starts anew one that is not valid. Under the mutex.
bool OpenSide(bool create)
{
    // Every spelling of one trace file must find the same side file, and
    // with it the lines of a process that died: it is named from the file
    // that was opened, not from the name it was opened by. The function is
    // looked up, since not every system the library runs on has it.
    using FinalPathFn = DWORD(WINAPI *)(HANDLE, LPWSTR, DWORD, DWORD);
    static const FinalPathFn finalPath = reinterpret_cast<FinalPathFn>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetFinalPathNameByHandleW")));
    DWORD length = finalPath != nullptr
                       ? finalPath(g_file, g_sidePath, kSidePathChars,
                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS)
                       : 0;
    if (length == 0 || length >= kSidePathChars) {
        const int converted = MultiByteToWideChar(CP_ACP, 0, g_path, -1, g_sidePath,
                                                  static_cast<int>(kSidePathChars));
        if (converted <= 0)
            return false;
        length = static_cast<DWORD>(converted - 1);
    }
    for (std::size_t i = 0; i < sizeof kTraceRingsSuffix; ++i)
        g_sidePath[length + i] = static_cast<wchar_t>(kTraceRingsSuffix[i]);
    g_side = CreateFileW(g_sidePath, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_HIDDEN, nullptr);
    std::uint64_t size = 0;
    if (g_side == INVALID_HANDLE_VALUE || !SizeOf(g_side, size))
        return false;
    bool fresh = size < kRingsAt;
    if (!fresh) {
        // Read, not mapped, so that one not valid can be cut: the system
        // cuts no file that a process has mapped, so the side file of a
        // process that traces with another layout is left to it.
        SideHeader header;
        fresh = ReadAt(g_side, 0, &header, sizeof header) != sizeof header ||
                !HeaderValid(header, size);
        if (fresh && (!create || !CutTo(g_side, 0)))
            return false;
    }
    if (fresh) {
        if (!create)
            return false;
        // Zero bytes written for real: a full disk fails here, not in a
        // write through the mapping.
        for (std::uint64_t at = 0; at < kRingsAt; at += sizeof g_zeros)
            if (!WriteAt(g_side, at, g_zeros, sizeof g_zeros))
                return false;
    }
    g_sideSection = CreateFileMappingA(g_side, nullptr, PAGE_READWRITE, 0, kRingsAt, nullptr);
    if (g_sideSection != nullptr)
        g_header = static_cast<SideHeader *>(
            MapViewOfFile(g_sideSection, FILE_MAP_WRITE, 0, 0, kRingsAt));
    if (g_header == nullptr)
        return false;
    g_ringHeaders = reinterpret_cast<RingHeader *>(reinterpret_cast<char *>(g_header) + kRingHeadersAt);
    if (fresh) {
        g_header->magic = kMagic;
        g_header->version = kVersion;
        g_header->ringBytes = kTraceRingBytes;
        g_header->maxRings = kMaxRings;
        g_header->rings = 0;
    }
    return true;
}

// Deletes the side file when nothing is left in it. Under the mutex; closes
// the side file.
void CloseSideMaybeDeleting(bool others)
{
    bool empty = !others && g_header != nullptr && !g_header->flushing;
    for (std::uint32_t i = 0; empty && i < RingCount(); ++i)
        empty = g_ringHeaders[i].owner.id == 0;
    CloseSide();
    if (empty)
        DeleteFileW(g_sidePath);
}

// ---- writers -----------------------------------------------------------------

// The thread id a thread asked its lines to show (SetTraceFileThreadId),
// whatever the trace's state: a thread-local value whose index the first
// such call takes, so that a process that never asks takes none.
std::atomic<DWORD> g_askedIndex{TLS_OUT_OF_INDEXES};

std::uint32_t AskedThreadId()
{
    const DWORD index = g_askedIndex.load(std::memory_order_acquire);
    if (index != TLS_OUT_OF_INDEXES)
        if (const auto id = reinterpret_cast<std::uintptr_t>(TlsGetValue(index)))
            return static_cast<std::uint32_t>(id);
    return GetCurrentThreadId();
}

// This thread's record, made on its first line.
Writer *NewWriter()
{
    AcquireSRWLockExclusive(&g_lock);
    Writer *writer = nullptr;
    const std::uint32_t count = static_cast<std::uint32_t>(g_writerCount);
    for (std::uint32_t i = 0; i < count && writer == nullptr; ++i)
        if (g_writers[i]->unused)
            writer = g_writers[i];
    if (writer == nullptr && count < kMaxWriters) {
        void *memory = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Writer) + 64);
        if (memory != nullptr) {
            auto address = (reinterpret_cast<std::uintptr_t>(memory) + 63) & ~std::uintptr_t{63};
            writer = new (reinterpret_cast<void *>(address)) Writer{};
            writer->memory = memory;
            g_writers[count] = writer;
            InterlockedExchange(&g_writerCount, static_cast<LONG>(count + 1));
        }
    }
    if (writer != nullptr) {
        writer->busy = 0;
        writer->ring = nullptr;
        writer->unused = false;
        writer->ownThread = GetCurrentThreadId();
        writer->shownThread = AskedThreadId();
        writer->thread = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
        TlsSetValue(g_hot.slot - 1, writer);
    }
    ReleaseSRWLockExclusive(&g_lock);
    return writer;
}

// Gives the writer a ring: a free one, or one more in the side file.
bool ClaimRing(Writer &writer)
{
    if (!Lock(g_mutex))
        return false;
    AcquireSRWLockExclusive(&g_lock);
    bool claimed = false;
    if (g_hot.open && g_header != nullptr) {
        std::uint32_t rings = RingCount();
        std::uint32_t index = 0;
        while (index < rings && g_ringHeaders[index].owner.id != 0)
            ++index;
        bool ready = index < rings;
        if (!ready && rings < kMaxRings) {
            // Zero bytes written for real, as for the headers.
            ready = true;
            for (std::uint32_t at = 0; ready && at < kTraceRingBytes; at += sizeof g_zeros)
                ready = WriteAt(g_side, RingOffset(rings) + at, g_zeros, sizeof g_zeros);
            if (ready)
                g_header->rings = static_cast<LONG>(++rings);
        }
        if (ready && g_views[index] == nullptr)
            g_views[index] = MapRing(index);
        if (ready && g_views[index] != nullptr) {
            RingHeader &ring = g_ringHeaders[index];
            ring.head = ring.tail = 0;
            ring.pending = 0;
            ring.thread = GetCurrentThreadId();
            ring.clock = CurrentTraceClock();
            ring.owner = g_self;
            g_claimed[index] = true;
            writer.head = 0;
            writer.woke = ~0u;
            writer.bytes = g_views[index];
            writer.ring = &ring;
            claimed = true;
        }
    }
    ReleaseSRWLockExclusive(&g_lock);
    ReleaseMutex(g_mutex);
    return claimed;
}

// A line of a thread that has no ring (more threads than rings): written
// at once, under the mutex.
void WriteNow(const char *line, std::size_t length)
{
    AcquireSRWLockExclusive(&g_flushLock);
    if (Lock(g_mutex)) {
        Recover();
        Note(line, length);
        Commit();
        ReleaseMutex(g_mutex);
    }
    ReleaseSRWLockExclusive(&g_flushLock);
}

// One round of the flusher, or a flush asked for: this process's lines,
// and with `sweep`, those that processes which are gone left, and the rings
// of threads that ended. True when a ring was found a quarter full or more:
// its thread writes fast, and the next round comes at once.
bool FlushRound(bool sweep)
{
    AcquireSRWLockExclusive(&g_flushLock);
    g_largest = 0;
    if (!g_hot.broken && g_header != nullptr && (sweep || OwnPending()) && Lock(g_mutex)) {
        Recover();
        // While threads write fast, round after round under one hold of
        // the mutex, for a few milliseconds at most: other processes wait
        // for it meanwhile.
        const DWORD start = GetTickCount();
        do {
            g_largest = 0;
            FlushOwn();
        } while (g_largest >= kTraceRingBytes / 4 && GetTickCount() - start < 4);
        if (sweep) {
            SweepLeft();
            ReleaseEnded();
        }
        ReleaseMutex(g_mutex);
    }
    const bool fast = g_largest >= kTraceRingBytes / 4;
    ReleaseSRWLockExclusive(&g_flushLock);
    return fast;
}

// The flusher: every 2 ms, or at once when woken (a ring passed half full)
// or while a thread writes fast. It holds the module, so that it cannot be
// unloaded under it, and lets go as it ends.
DWORD WINAPI Flusher(void *module)
{
    DWORD swept = GetTickCount();
    HANDLE events[] = {g_stopFlushing, g_hot.wake};
    for (;;) {
        const bool sweep = GetTickCount() - swept >= 500;
        if (sweep)
            swept = GetTickCount();
        UpdateTraceClock();
        const bool fast = FlushRound(sweep);
        if (WaitForMultipleObjects(2, events, FALSE, fast ? 0 : 2) == WAIT_OBJECT_0)
            break;
    }
    FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

bool StartFlusher()
{
    HMODULE module = nullptr;
    g_stopFlushing = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_hot.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (g_stopFlushing == nullptr || g_hot.wake == nullptr ||
        !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<const char *>(&Flusher), &module))
        return false;
    g_flusher = CreateThread(nullptr, 64 * 1024, Flusher, module,
                             STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (g_flusher == nullptr)
        FreeLibrary(module);
    return g_flusher != nullptr;
}

// Stops the flusher; at process exit it is gone already, or about to be.
void StopFlusher(DWORD milliseconds)
{
    if (g_flusher != nullptr) {
        SetEvent(g_stopFlushing);
        WaitForSingleObject(g_flusher, milliseconds);
        CloseHandle(g_flusher);
        g_flusher = nullptr;
    }
    CloseIfOpen(g_stopFlushing, nullptr);
    CloseIfOpen(g_hot.wake, nullptr);
}

// Waits for the writers that are placing a line; at process exit, for at
// most a moment (a thread ended in the middle of one never clears its
// mark).
void WaitForWriters(DWORD milliseconds)
{
    const DWORD start = GetTickCount();
    const std::uint32_t count = static_cast<std::uint32_t>(g_writerCount);
    for (std::uint32_t i = 0; i < count; ++i)
        while (g_writers[i]->busy) {
            if (milliseconds != INFINITE && GetTickCount() - start > milliseconds)
                return;
            Sleep(0);
        }
}

// Leaves the file: the process's lines written, its rings and slot freed,
// the side file deleted when no one is left. With the mutex held; the
// writers have stopped.
void Leave()
{
    Recover();
    FlushOwn(false);
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(g_writerCount); ++i) {
        Writer &writer = *g_writers[i];
        if (writer.ring != nullptr && writer.ring->head == writer.ring->tail)
            FreeRing(*writer.ring);
        writer.ring = nullptr;  // one that keeps lines is flushed when this process is gone
    }
    if (g_slot >= 0)
        g_header->processes[g_slot] = ProcessId{};
    g_slot = -1;
    for (bool &claimed : g_claimed)
        claimed = false;
    CloseSideMaybeDeleting(SweepLeft());
}

void Close(bool atExit)
{
    if (!g_hot.open)
        return;
    InterlockedExchange(&g_hot.open, 0);
    // Full rings are emptied by the flusher while their writers wait.
    WaitForWriters(atExit ? 200 : INFINITE);
    StopFlusher(atExit ? 200 : INFINITE);
    // At exit the locks may be held by threads that are gone; the mutex
    // then comes abandoned.
    if (!atExit)
        AcquireSRWLockExclusive(&g_flushLock);
    if (Lock(g_mutex, atExit ? 1000 : 10000)) {
        Leave();
        ReleaseMutex(g_mutex);
    }
    // No writer keeps a ring of a side file no longer mapped, even when the
    // mutex could not be had to leave it (its rings' lines are written
    // later, as those of rings no thread holds). Nor a buffer of lines,
    // unless at exit, where one may be in use still by a thread gone.
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(g_writerCount); ++i) {
        g_writers[i]->ring = nullptr;
        if (!atExit)
            FreeOwnText(*g_writers[i]);
    }
    if (!atExit)
        ReleaseSRWLockExclusive(&g_flushLock);
    CloseAll();
}

// Opens g_path's trace file and its mutex, for a module that does not
// trace to it.
bool OpenForOthers(const char *path, DWORD disposition)
{
    if (g_hot.open || g_file != INVALID_HANDLE_VALUE)
        return false;
    g_path = path;
    g_file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_file != INVALID_HANDLE_VALUE)
        g_mutex = OpenFileMutex(g_file);
    if (g_mutex != nullptr && ThisProcess(g_self) && Lock(g_mutex))
        return true;
    CloseAll();
    return false;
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
    g_hot.broken = 0;
    g_path = path;
    if (g_hot.slot == 0) {
        const DWORD index = TlsAlloc();
        g_hot.slot = index != TLS_OUT_OF_INDEXES ? index + 1 : 0;
    }
    // Shared for deleting too, so that a user can remove a trace whose
    // program still runs.
    g_file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    why = "cannot be opened for writing";
    if (g_file != INVALID_HANDLE_VALUE) {
        why = "cannot be shared";
        if (g_hot.slot != 0 && ThisProcess(g_self))
            g_mutex = OpenFileMutex(g_file);
        if (g_mutex != nullptr && Lock(g_mutex)) {
            bool joined = false;
            if (!OpenSide(true)) {
                why = "cannot have its side file (.rings)";
            } else {
                Recover();
                if (!EndLine(g_file)) {
                    why = "cannot be written";
                } else {
                    SweepLeft();
                    for (int i = 0; i < static_cast<int>(kMaxProcesses) && !joined; ++i)
                        if (g_header->processes[i].id == 0) {
                            g_header->processes[i] = g_self;
                            g_slot = i;
                            joined = true;
                        }
                    if (!joined)
                        why = "is traced to by too many processes at once (128)";
                }
            }
            error = GetLastError();
            if (joined && !StartFlusher()) {
                error = GetLastError();
                why = "cannot start its flushing thread";
                g_header->processes[g_slot] = ProcessId{};
                g_slot = -1;
                joined = false;
                StopFlusher(0);
            }
            ReleaseMutex(g_mutex);
            if (joined) {
                InterlockedExchange(&g_hot.open, 1);
                return true;
            }
            CloseAll();
            return false;
        }
    }
    error = GetLastError();
    CloseAll();
    return false;
}

namespace {

// Where this thread's entry goes: its ring, or (a thread without one)
// the file at once, or nowhere while the trace is closed. With a writer, it
// is marked busy for Ring and Now until the entry is placed.
enum class Entry { Ring, Now, None };

Entry StartEntry(Writer *writer)
{
    if (writer == nullptr)
        return g_hot.open ? Entry::Now : Entry::None;
    // Marked before g_hot.open is read (the exchange is a full barrier): a
    // closing thread clears g_hot.open and then waits for the mark.
    InterlockedExchange(&writer->busy, 1);
    if (g_hot.open && !g_hot.broken) {
        if (writer->ring != nullptr || ClaimRing(*writer))
            return Entry::Ring;
        if (g_hot.open)
            return Entry::Now;
    }
    __atomic_store_n(&writer->busy, 0, __ATOMIC_RELEASE);
    return Entry::None;
}

void EndNow(Writer *writer)
{
    if (writer != nullptr)
        __atomic_store_n(&writer->busy, 0, __ATOMIC_RELEASE);
}

// A thread whose ring is full makes the lines of its ring itself, beside
// the flusher, and writes them: threads that trace faster than one thread
// makes lines make theirs side by side, and only their writes to the file
// take turns. False when the flusher is making them, or the thread cannot.
bool MakeOwnLines(Writer &writer)
{
    if (InterlockedCompareExchange(&writer.making, 1, 0) != 0)
        return false;
    RingHeader &ring = *writer.ring;
    const std::uint32_t tail = static_cast<std::uint32_t>(ring.tail);
    std::uint32_t used = 0;
    bool damaged = true;
    std::uint32_t at = tail;
    if (writer.text != nullptr) {
        TraceTimeText time;
        at = MakeText(writer.bytes, tail, writer.head, CurrentTraceClock(), time, writer.text,
                      kOwnTextBytes, used, damaged);
    }
    bool made = !damaged && at != tail;
    if (made) {
        AcquireSRWLockExclusive(&g_flushLock);
        // Open or closing: a closing thread waits for this one, with the
        // file still there.
        made = !g_hot.broken && g_header != nullptr && Lock(g_mutex);
        if (made) {
            Recover();
            // Only the holder of `making` moves the ring on.
            g_batchLength = used;
            ring.pendingTail = static_cast<LONG>(at);
            ring.pending = 1;
            g_pendingRings[0] = &ring;
            g_pendingCount = 1;
            Commit(writer.text);
            ReleaseMutex(g_mutex);
        }
        ReleaseSRWLockExclusive(&g_flushLock);
    }
    InterlockedExchange(&writer.making, 0);
    return made;
}

// The ring's tail once it has room for `length` more bytes: when full, the
// thread makes its lines itself, or wakes the flusher and waits for it.
// False when the file cannot be written.
bool WaitForRoom(Writer &writer, std::uint32_t length, std::uint32_t &tail)
{
    tail = static_cast<std::uint32_t>(__atomic_load_n(&writer.ring->tail, __ATOMIC_ACQUIRE));
    if (writer.head - tail + length <= kTraceRingBytes)
        return true;
    if (writer.text == nullptr)
        writer.text = static_cast<char *>(
            VirtualAlloc(nullptr, kOwnTextBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    // Only a thread that can make its lines says it does: the flusher then
    // leaves them to it.
    if (writer.text != nullptr)
        InterlockedExchange(&writer.waiting, 1);
    for (int round = 0; writer.head - tail + length > kTraceRingBytes; ++round) {
        if (g_hot.broken)
            break;
        if (writer.text == nullptr || !MakeOwnLines(writer)) {
            if (round % 1024 == 0)
                SetEvent(g_hot.wake);
            Sleep(round < 4096 ? 0 : 1);
        }
        tail = static_cast<std::uint32_t>(__atomic_load_n(&writer.ring->tail, __ATOMIC_ACQUIRE));
    }
    InterlockedExchange(&writer.waiting, 0);
    return !g_hot.broken;
}

// Publishes the entry placed at the ring's head and ends it.
void EndEntry(Writer &writer, std::uint32_t length, std::uint32_t tail)
{
    const std::uint32_t end = writer.head + length;
    __atomic_store_n(&writer.ring->head, static_cast<LONG>(end), __ATOMIC_RELEASE);
    writer.head = end;
    // Past half full: the flusher is woken once for this tail.
    if (end - tail > kTraceRingBytes / 2 && writer.woke != tail) {
        writer.woke = tail;
        SetEvent(g_hot.wake);
    }
    __atomic_store_n(&writer.busy, 0, __ATOMIC_RELEASE);
}

// Copies an entry into the ring at its head, across the ring's end if it
// must be, a byte at a time: no call into the C run-time.
void PlaceAcross(Writer &writer, const unsigned char *entry, std::uint32_t length)
{
    for (std::uint32_t i = 0; i < length; ++i)
        writer.bytes[(writer.head + i) % kTraceRingBytes] = static_cast<char>(entry[i]);
}

// Places an entry of `length` bytes from `entry`, which has `Copy` bytes
// readable: where the ring has that many free before its end, all of them
// are copied at once (those past the entry are free room, overwritten by
// the next).
template <std::uint32_t Copy>
void Place(Writer &writer, const void *entry, std::uint32_t length, std::uint32_t tail)
{
    const std::uint32_t at = writer.head % kTraceRingBytes;
    if (at <= kTraceRingBytes - Copy && writer.head - tail <= kTraceRingBytes - Copy)
        __builtin_memcpy(writer.bytes + at, entry, Copy);
    else
        PlaceAcross(writer, static_cast<const unsigned char *>(entry), length);
    EndEntry(writer, length, tail);
}

// This thread's writer, or null: what TlsGetValue gives, read from the
// thread's own block for the first 64 slots, without a call.
static_assert(offsetof(TEB, TlsSlots) == (sizeof(void *) == 4 ? 0xE10 : 0x1480));
Writer *ThisWriter()
{
    const DWORD index = g_hot.slot - 1;
    if (index < 64) {
        // NtCurrentTeb, whose header form the compiler takes for a read
        // of a null pointer.
        TEB *teb;
#if defined(__x86_64__)
        __asm__("movq %%gs:0x30, %0" : "=r"(teb));
#else
        __asm__("movl %%fs:0x18, %0" : "=r"(teb));
#endif
        return static_cast<Writer *>(teb->TlsSlots[index]);
    }
    return static_cast<Writer *>(TlsGetValue(index));
}

// The line of a record whose thread has no ring, written at once.
void WriteRecordNow(const TraceRecord &record, const char *name)
{
    char line[kTraceLineRoom];
    TraceTimeText time;
    WriteNow(line, RecordText(record, name, CurrentTraceClock(), time, line));
}

// A record placed when the fast way cannot: the thread's first, one that
// waits for room, one across the ring's end, one of a thread without a ring.
[[gnu::noinline]] void AppendRecordSlowly(TraceRecord &record, const char *name)
{
    Writer *writer = ThisWriter();
    record.mark = kRecordMark;
    record.thread = writer != nullptr ? writer->shownThread : GetCurrentThreadId();
    // The name's bytes, at most 64 of them, after the record.
    unsigned char entry[kMaxRecordBytes];
    std::uint32_t length = sizeof record;
    if (name != nullptr) {
        std::uint32_t n = 0;
        for (; n < kTraceNameBytes && name[n] != '\0'; ++n)
            entry[sizeof record + n] = static_cast<unsigned char>(name[n]);
        record.nameBytes = static_cast<std::uint8_t>(n);
        if (n == kTraceNameBytes && name[n] != '\0')
            record.flags |= kRecordNameGoesOn;
        length += n;
    }
    if (writer == nullptr)
        writer = NewWriter();
    const Entry where = StartEntry(writer);
    if (where != Entry::Ring) {
        if (where == Entry::Now) {
            WriteRecordNow(record, reinterpret_cast<const char *>(entry + sizeof record));
            EndNow(writer);
        }
        return;
    }
    std::uint32_t tail;
    if (!WaitForRoom(*writer, length, tail)) {
        __atomic_store_n(&writer->busy, 0, __ATOMIC_RELEASE);
        return;
    }
    if (name == nullptr) {
        Place<sizeof(TraceRecord)>(*writer, &record, length, tail);
    } else {
        __builtin_memcpy(entry, &record, sizeof record);
        Place<kMaxRecordBytes>(*writer, entry, length, tail);
    }
}

}  // namespace

void AppendTraceRecord(TraceRecord &record, const char *name)
{
    if (g_hot.slot == 0)
        return;
    // The usual way: a thread with a ring, room for the longest record
    // before the ring's end; the record and its name go straight into it.
    Writer *writer = ThisWriter();
    if (writer != nullptr) {
        // Marked before g_hot.open and the ring are read, as in StartEntry:
        // a trace closed meanwhile has taken the ring away.
        InterlockedExchange(&writer->busy, 1);
        const RingHeader *ring = g_hot.open && !g_hot.broken ? writer->ring : nullptr;
        const std::uint32_t head = writer->head;
        const std::uint32_t tail =
            ring != nullptr
                ? static_cast<std::uint32_t>(__atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE))
                : head;
        const std::uint32_t at = head % kTraceRingBytes;
        if (ring != nullptr && at <= kTraceRingBytes - kMaxRecordBytes &&
            head - tail <= kTraceRingBytes - kMaxRecordBytes) {
            char *entry = writer->bytes + at;
            record.mark = kRecordMark;
            record.thread = writer->shownThread;
            std::uint32_t length = sizeof record;
            if (name != nullptr) {
                std::uint32_t n = 0;
                for (; n < kTraceNameBytes && name[n] != '\0'; ++n)
                    entry[sizeof record + n] = name[n];
                record.nameBytes = static_cast<std::uint8_t>(n);
                if (n == kTraceNameBytes && name[n] != '\0')
                    record.flags |= kRecordNameGoesOn;
                length += n;
            }
            __builtin_memcpy(entry, &record, sizeof record);
            EndEntry(*writer, length, tail);
            return;
        }
        __atomic_store_n(&writer->busy, 0, __ATOMIC_RELEASE);
    }
    AppendRecordSlowly(record, name);
}

void AppendTraceLine(const char *line, std::size_t length)
{
    if (g_hot.slot == 0)
        return;
    Writer *writer = ThisWriter();
    if (writer == nullptr)
        writer = NewWriter();
    const Entry where = StartEntry(writer);
    if (where != Entry::Ring) {
        if (where == Entry::Now) {
            WriteNow(line, length);
            EndNow(writer);
        }
        return;
    }
    std::uint32_t tail;
    if (!WaitForRoom(*writer, static_cast<std::uint32_t>(length), tail)) {
        __atomic_store_n(&writer->busy, 0, __ATOMIC_RELEASE);
        return;
    }
    PlaceAcross(*writer, reinterpret_cast<const unsigned char *>(line),
                static_cast<std::uint32_t>(length));
    EndEntry(*writer, static_cast<std::uint32_t>(length), tail);
}

void SetTraceFileThreadId(std::uint32_t id)
{
    // Kept for the thread beside its writer: the id is asked for before a
    // call, maybe before the trace is open (Init) or while the thread has
    // no writer, and a writer made later starts with it.
    DWORD index = g_askedIndex.load(std::memory_order_acquire);
    if (index == TLS_OUT_OF_INDEXES) {
        const DWORD made = TlsAlloc();
        if (made == TLS_OUT_OF_INDEXES)
            return;
        if (g_askedIndex.compare_exchange_strong(index, made, std::memory_order_acq_rel))
            index = made;
        else
            TlsFree(made);  // another thread's index won; index holds it
    }
    TlsSetValue(index, reinterpret_cast<void *>(static_cast<std::uintptr_t>(id)));
    if (g_hot.slot == 0)
        return;
    // Called before the calls of the 64-bit library's helper: the writer is
    // read from the thread's own block, no call out of the library.
    Writer *writer = ThisWriter();
    if (writer == nullptr && id != 0 && g_hot.open)
        writer = NewWriter();
    if (writer != nullptr)
        writer->shownThread = id != 0 ? id : writer->ownThread;
}

std::uint32_t TraceFileThreadId()
{
    const Writer *writer = g_hot.slot != 0 ? ThisWriter() : nullptr;
    return writer != nullptr ? writer->shownThread : AskedThreadId();
}

void FlushTraceFile()
{
    if (g_hot.open)
        FlushRound(false);
}

void CloseTraceFile() { Close(false); }

void CloseTraceFileAtExit() { Close(true); }

bool TraceFileOpen() { return g_hot.open != 0; }

void ForgetTraceThreads()
{
    if (g_hot.open)
        return;
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(g_writerCount); ++i) {
        CloseIfOpen(g_writers[i]->thread, nullptr);
        FreeOwnText(*g_writers[i]);
        HeapFree(GetProcessHeap(), 0, g_writers[i]->memory);
        g_writers[i] = nullptr;
    }
    g_writerCount = 0;
    if (g_hot.slot != 0)
        TlsFree(g_hot.slot - 1);
    g_hot.slot = 0;
}

bool FlushLeftTraceLines(const char *path)
{
    if (!OpenForOthers(path, OPEN_EXISTING))
        return false;
    if (OpenSide(false)) {
        Recover();
        CloseSideMaybeDeleting(SweepLeft());
    }
    ReleaseMutex(g_mutex);
    CloseAll();
    return true;
}

bool AppendTraceLineTo(const char *path, const char *line, std::size_t length)
{
    if (length > kLineBytes || !OpenForOthers(path, OPEN_ALWAYS))
        return false;
    bool written = false;
    if (OpenSide(false)) {
        // A flush cut short is ended first, and what dead processes left
        // written; the line is recorded as a flush too.
        Recover();
        const bool others = SweepLeft();
        if (EndLine(g_file)) {
            Note(line, length);
            Commit();
            written = !g_hot.broken;
        }
        CloseSideMaybeDeleting(others);
    } else {
        CloseSide();
        std::uint64_t size;
        written = EndLine(g_file) && SizeOf(g_file, size) &&
                  WriteAt(g_file, size, line, static_cast<DWORD>(length));
    }
    ReleaseMutex(g_mutex);
    CloseAll();
    return written;
}

}  // namespace pelmora
