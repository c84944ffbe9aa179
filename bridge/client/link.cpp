// The link to the 32-bit helper: Pelmora_Init and Pelmora_Uninit through
// it, the calls of the access operations, and the DLL's entry. The slots
// the calls take are slots.cpp's; starting the helper is host_start.cpp's.
#include "link.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "closer.h"
#include "handover.h"
#include "host_link.h"
#include "pelmora.h"
#include "slots.h"

namespace pelmora {
namespace bridge {
namespace {

// Pelmora_Uninit's bounds: the helper has this long to answer and end, is
// then ended, and ending it may take this long again; then the calls still
// inside the link have this long to leave before the link is kept, not
// freed, until a later Pelmora_Init or Pelmora_Uninit finds none inside.
constexpr DWORD kHostAnswerMs = 5000;
constexpr DWORD kHostEndMs = 2000;
constexpr DWORD kCallsLeaveMs = 1000;
// How long Pelmora_Init, and any call, waits for the helper's answer before
// the helper is taken as hung and ended: far beyond any provider call.
constexpr DWORD kCallAnswerMs = 10000;
// How often a thread waiting for a slot looks again when nothing woke it.
constexpr DWORD kSlotRescanMs = 10;

HMODULE g_module;
CRITICAL_SECTION g_lock;  // Pelmora_Init and Pelmora_Uninit
// The link calls go through; published last.
std::atomic<Link *> g_link;
// The trace file a helper of this process opened at Pelmora_Init and no
// Pelmora_Uninit has closed: the program's next Uninit writes its line
// there when no helper does. Under the lock.
char g_traceFile[MAX_PATH];
// Links no longer in use that a call may still be inside.
Link *g_retired;
LONGLONG g_spinTicks;

// The exported function that makes a call of this op, for messages.
const char *FunctionName(Op op)
{
    static const char *const kNames[] = {
        "Pelmora_Init", "Pelmora_Uninit", "Pelmora_ReadInteger", "Pelmora_ReadShort",
        "Pelmora_ReadByte", "Pelmora_ReadFloat", "Pelmora_ReadDouble", "Pelmora_WriteInteger",
        "Pelmora_WriteShort", "Pelmora_WriteByte", "Pelmora_WriteFloat", "Pelmora_WriteDouble",
        "Pelmora_SharedMemorySize", "Pelmora_ReadIntegerByName", "Pelmora_ReadShortByName",
        "Pelmora_ReadByteByName", "Pelmora_ReadFloatByName", "Pelmora_ReadDoubleByName",
        "Pelmora_WriteIntegerByName", "Pelmora_WriteShortByName", "Pelmora_WriteByteByName",
        "Pelmora_WriteFloatByName", "Pelmora_WriteDoubleByName", "Pelmora_SharedMemorySizeByName",
    };
    const uint32_t index = static_cast<uint32_t>(op) - 1;
    return index < sizeof kNames / sizeof kNames[0] ? kNames[index] : "a call";
}

class LockGuard {
public:
    LockGuard() { EnterCriticalSection(&g_lock); }
    ~LockGuard() { LeaveCriticalSection(&g_lock); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;
};

// Marks the slot wanted the first time this link uses it, so that the
// helper starts its thread; its two events are made then. False when they
// cannot be made.
bool Want(Link &link, uint32_t index)
{
    if (link.started[index])
        return true;
    Slot &slot = link.shared->slots[index];
    for (uint32_t side = 0; side < 2; ++side) {
        HANDLE &event = link.events[2 * index + side];
        if (event == nullptr)
            event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr)
            return false;
    }
    slot.requestEvent = HandleValue(link.events[2 * index]);
    slot.replyEvent = HandleValue(link.events[2 * index + 1]);
    slot.wanted.store(1, std::memory_order_seq_cst);
    SetEvent(link.startEvent);
    link.started[index] = true;
    return true;
}

// Ends a helper that broke the protocol or stopped answering, once, and
// says why, naming the call.
void Break(Link &link, const char *function, const char *why)
{
    if (link.broken.exchange(true, std::memory_order_acq_rel))
        return;
    link.dead.store(true, std::memory_order_relaxed);
    TerminateProcess(link.host, kHostEndedByClient);
    ReportHelperFault(function, link, why);
}

// Hands the slot's request over and waits for the reply, for at most
// timeoutMs once the spin is over. PeerEnded marks the link dead; a helper
// that answers another request than the one made, or none in time, is
// ended as broken.
Awaited Exchange(Link &link, uint32_t index, const char *function, DWORD timeoutMs = kCallAnswerMs)
{
    if (!Want(link, index))
        return Awaited::PeerEnded;
    Slot &slot = link.shared->slots[index];
    slot.thread = GetCurrentThreadId();
    const uint32_t number = slot.requestNumber.load(std::memory_order_relaxed) + 1;
    const uint32_t last = slot.replyNumber.load(std::memory_order_relaxed);
    Publish(slot.requestNumber, number, slot.hostSleeps, link.events[2 * index]);
    Awaited result = Await(slot.replyNumber, [last](uint32_t reply) { return reply != last; },
                           slot.clientSleeps, link.events[2 * index + 1], link.host, g_spinTicks,
                           timeoutMs);
    if (result == Awaited::Reached && slot.replyNumber.load(std::memory_order_acquire) != number) {
        char why[96];
        snprintf(why, sizeof why, "the helper answered request %lu for request %lu",
                 static_cast<unsigned long>(slot.replyNumber.load(std::memory_order_relaxed)),
                 static_cast<unsigned long>(number));
        Break(link, function, why);
        return Awaited::PeerEnded;
    }
    if (result == Awaited::TimedOut) {
        char why[96];
        snprintf(why, sizeof why, "the helper did not answer within %lu s",
                 static_cast<unsigned long>(timeoutMs / 1000));
        Break(link, function, why);
    }
    if (result == Awaited::PeerEnded)
        link.dead.store(true, std::memory_order_relaxed);
    return result;
}

// What a call's status may be: Uninit always succeeds; Init returns the
// library's own codes; an access operation returns 0, a library code or the
// provider's own negative result, never a positive one.
enum class Returns { Uninit, Init, Access };

// Whether a reply is one the library's call could give: a status it
// returns and a value of the call's size. Else the link is broken.
bool Believable(Link &link, const Slot &slot, const char *function, uint32_t size, Returns returns)
{
    const int32_t status = slot.status;
    const bool known =
        returns == Returns::Uninit ? status == StatusOk
        : returns == Returns::Init ? status == StatusOk || (status >= StatusProviderUnknownError &&
                                                            status <= StatusRuntimeNotRegistered)
                                   : status <= StatusOk;
    char why[128];
    if (!known)
        snprintf(why, sizeof why, "the helper answered status %ld, which the call never returns",
                 static_cast<long>(status));
    else if (slot.replySize != size)
        snprintf(why, sizeof why,
                 "the helper answered a value of %lu bytes, where the call has %lu",
                 static_cast<unsigned long>(slot.replySize), static_cast<unsigned long>(size));
    else
        return true;
    Break(link, function, why);
    return false;
}

// A slot taken over from a thread that ended inside a call may still have
// that call in the helper: it is used once the helper has answered. The
// thread may have ended before it woke the helper, so it is woken here.
bool Settle(Link &link, uint32_t index)
{
    Slot &slot = link.shared->slots[index];
    const uint32_t asked = slot.requestNumber.load(std::memory_order_relaxed);
    if (slot.replyNumber.load(std::memory_order_acquire) == asked)
        return true;
    link.started[index] = false;
    if (!Want(link, index))
        return false;
    SetEvent(link.events[2 * index]);
    const Awaited settled = Await(slot.replyNumber, [asked](uint32_t reply) { return reply == asked; },
                                  slot.clientSleeps, link.events[2 * index + 1], link.host,
                                  g_spinTicks, kCallAnswerMs);
    if (settled == Awaited::Reached)
        return true;
    if (settled == Awaited::TimedOut)
        Break(link, "a call", "the helper did not answer within 10 s");
    link.dead.store(true, std::memory_order_relaxed);
    return false;
}

// A thread waits for a slot here, while every slot is in a call: for its
// cell's event, or the helper to end, or a short while. In a cell it is
// counted among the waiters, so the link cannot be freed under it; without
// one (every cell taken) it does not look into the link at all. The cell's
// event in this link is made on the first call, which returns at once, so
// that the waiter looks at its offer again before it blocks.
bool WaitForFreeSlot(int cell, bool *timedOut)
{
    Link *link = g_link.load(std::memory_order_seq_cst);
    if (link == nullptr)
        return false;
    if (cell < 0) {
        Sleep(kSlotRescanMs);
        *timedOut = true;
        return true;
    }
    if (link->dead.load(std::memory_order_relaxed))
        return false;
    std::atomic<HANDLE> &slot = link->cellEvents[cell];
    HANDLE event = slot.load(std::memory_order_acquire);
    if (event == nullptr) {
        HANDLE made = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (made == nullptr) {
            Sleep(kSlotRescanMs);
            *timedOut = true;
            return true;
        }
        if (!slot.compare_exchange_strong(event, made, std::memory_order_acq_rel))
            DiscardHandle(made);
        *timedOut = false;
        return true;
    }
    HANDLE handles[2] = {event, link->host};
    const DWORD woke = WaitForMultipleObjects(2, handles, FALSE, kSlotRescanMs);
    if (woke != WAIT_OBJECT_0 && woke != WAIT_TIMEOUT) {
        link->dead.store(true, std::memory_order_relaxed);
        return false;
    }
    *timedOut = woke == WAIT_TIMEOUT;
    return true;
}

// Wakes a waiting cell, from a call that holds a slot (so the link it
// finds is not freed meanwhile). A waiter whose event is not made yet looks
// at its offer before it first blocks.
void WakeWaiter(uint32_t cell)
{
    if (Link *link = g_link.load(std::memory_order_seq_cst))
        if (HANDLE event = link->cellEvents[cell].load(std::memory_order_acquire))
            SetEvent(event);
}

// Init or Uninit in the helper, through its own slot, under the lock;
// StatusLoadLibraryFailed when it ended first, did not answer in time or
// answered what Init or Uninit never return.
int LifecycleCall(Link &link, Op op, DWORD timeoutMs = kCallAnswerMs)
{
    Slot &slot = link.shared->slots[kLifecycleSlot];
    slot.op = static_cast<uint32_t>(op);
    const char *function = op == Op::Init ? "Pelmora_Init" : "Pelmora_Uninit";
    if (Exchange(link, kLifecycleSlot, function, timeoutMs) != Awaited::Reached ||
        !Believable(link, slot, function, 0, op == Op::Init ? Returns::Init : Returns::Uninit))
        return StatusLoadLibraryFailed;
    return slot.status;
}

// Ends the helper of this link: asked first (to run Pelmora_Uninit, or
// only to quit), it ends by itself; one that does not within kHostAnswerMs
// (or is not asked) is ended. Returns within kHostAnswerMs + kHostEndMs;
// true when the helper ran the Uninit it was asked for.
bool EndHost(Link &link, Op ask)
{
    const ULONGLONG start = GetTickCount64();
    const bool asking = ask == Op::Uninit || ask == Op::Quit;
    bool uninitialised = false;
    if (asking && !link.dead.load(std::memory_order_relaxed)) {
        if (ask == Op::Uninit)
            uninitialised = LifecycleCall(link, Op::Uninit, kHostAnswerMs) == StatusOk;
        else {
            link.shared->slots[kLifecycleSlot].op = static_cast<uint32_t>(Op::Quit);
            Exchange(link, kLifecycleSlot, "Pelmora_Init", kHostAnswerMs);
        }
    }
    const ULONGLONG spent = GetTickCount64() - start;
    const DWORD left = spent < kHostAnswerMs ? static_cast<DWORD>(kHostAnswerMs - spent) : 0;
    if (WaitForSingleObject(link.host, asking ? left : 0) != WAIT_OBJECT_0) {
        TerminateProcess(link.host, kHostEndedByClient);
        WaitForSingleObject(link.host, kHostEndMs);
    }
    link.dead.store(true, std::memory_order_relaxed);
    return uninitialised;
}

// Keeps a link that is no longer in use until no call can be inside it.
void Retire(Link *link)
{
    link->retired = g_retired;
    g_retired = link;
}

void CloseRetiredLinks()
{
    while (g_retired != nullptr) {
        Link *next = g_retired->retired;
        CloseLink(g_retired);
        g_retired = next;
    }
}

// Frees the retired links once no call holds a slot or waits for one,
// waiting up to `waitMs` for the calls to leave (they leave promptly once
// their helper has ended). Links a call is still inside stay retired.
void FreeRetiredLinks(DWORD waitMs)
{
    if (g_retired == nullptr)
        return;
    const ULONGLONG deadline = GetTickCount64() + waitMs;
    while (CallsInFlight()) {
        if (GetTickCount64() >= deadline)
            return;
        Sleep(1);
    }
    CloseRetiredLinks();
}

// Takes the link out of use: calls that find no link fail from now on.
// True when the helper ran Pelmora_Uninit (and so wrote its trace line).
bool Withdraw(Link *link, bool askFirst)
{
    g_link.store(nullptr, std::memory_order_seq_cst);
    const bool uninitialised = EndHost(*link, askFirst ? Op::Uninit : Op::Init);
    Retire(link);
    FreeRetiredLinks(kCallsLeaveMs);
    return uninitialised;
}

// What the helper's exit code says, for the message of a helper that ended
// before it answered.
void DescribeExit(const Link &link, DWORD code, char *text, size_t room)
{
    const char *meaning;
    char version[96];
    switch (code) {
    case 0: meaning = "it ended by itself"; break;
    case kHostExitBadStart:
        meaning = "it could not use the command line or the shared memory it was given: "
                  "it is probably the helper of another version of Pelmora";
        break;
    case kHostExitOtherVersion:
        snprintf(version, sizeof version,
                 "it is the helper of another version of Pelmora (protocol %lu, this library's %lu)",
                 static_cast<unsigned long>(link.shared->header.hostVersion),
                 static_cast<unsigned long>(kProtocolVersion));
        meaning = version;
        break;
    case kHostExitNoThread: meaning = "it could not start a thread for a call (out of memory or handles)"; break;
    case kHostEndedByClient: meaning = "this library ended it"; break;
    case 0xC0000135: meaning = "a library it needs is missing"; break;
    case 0xC0000139: meaning = "a function it needs is missing from a library"; break;
    case 0xC0000005: meaning = "it crashed (access violation)"; break;
    default:
        meaning = code >= 0xC0000000u ? "it crashed or the system ended it"
                                      : "another program ended it";
        break;
    }
    snprintf(text, room, "the helper ended before it answered (exit code 0x%08lX: %s)",
             static_cast<unsigned long>(code), meaning);
}

// The program's Pelmora_Uninit line, where no helper wrote it: its trace
// was opened by an Init (the helper's, or this library's own line of a
// helper that did not start) and no Uninit closed it.
void TraceUninitIfOpen(bool helperWroteIt)
{
    if (g_traceFile[0] != '\0' && !helperWroteIt)
        TraceLineTo(g_traceFile, "Pelmora_Uninit status=0");
    g_traceFile[0] = '\0';
}

// Notes the trace file an Init opens, as the library's Init does: the one
// PELMORA_TRACE names now.
void NoteTraceOfInit()
{
    const DWORD length = GetEnvironmentVariableA("PELMORA_TRACE", g_traceFile, sizeof g_traceFile);
    if (length == 0 || length >= sizeof g_traceFile)
        g_traceFile[0] = '\0';
}

}  // namespace

int InitThroughHost()
{
    LockGuard lock;
    Link *link = g_link.load(std::memory_order_relaxed);
    if (link != nullptr && link->dead.load(std::memory_order_relaxed)) {
        Withdraw(link, false);
        link = nullptr;
    }
    if (link != nullptr)
        return LifecycleCall(*link, Op::Init);

    NoteTraceOfInit();
    link = StartHost(g_module);
    if (link == nullptr)
        return StatusLoadLibraryFailed;
    int status = LifecycleCall(*link, Op::Init);
    if (link->dead.load(std::memory_order_relaxed) && !link->broken.load(std::memory_order_relaxed)) {
        // It started but ended before it answered: a library it needs is
        // missing, or it is not the helper of this version.
        DWORD code = 0;
        WaitForSingleObject(link->host, kHostEndMs);
        GetExitCodeProcess(link->host, &code);
        char why[256];
        DescribeExit(*link, code, why, sizeof why);
        ReportStartFailure(link->path, why);
    }
    if (status != StatusOk) {
        // Nothing is bound: the helper has no more to do, and ends without
        // an Uninit of its own, which the program did not make. No call has
        // seen this link.
        EndHost(*link, Op::Quit);
        CloseLink(link);
        return status;
    }
    StartCloser();
    g_link.store(link, std::memory_order_seq_cst);
    return StatusOk;
}

int UninitThroughHost()
{
    LockGuard lock;
    Link *link = g_link.load(std::memory_order_relaxed);
    bool helperTraced = false;
    if (link != nullptr)
        helperTraced = Withdraw(link, true);
    else
        FreeRetiredLinks(kCallsLeaveMs);
    // Slots and cells of threads that ended give their handles back, and
    // every handle given up is closed.
    CallsInFlight();
    StopCloser();
    TraceUninitIfOpen(helperTraced);
    return StatusOk;
}

int CallHost(Op op, int32_t device, uint32_t offset, const char *name, void *value,
             uint32_t size, bool read)
{
    // Nothing bound: no slot is taken. Looked at again once one is held.
    if (g_link.load(std::memory_order_relaxed) == nullptr)
        return StatusLoadLibraryFailed;
    size_t nameLength = 0;
    if (name != nullptr) {
        nameLength = strnlen(name, kNameMax + 1);
        // Longer than any request carries: no device has such a name here.
        if (nameLength > kNameMax)
            return StatusDeviceNotFound;
    }
    Lease lease;
    if (!AcquireSlot(lease, WaitForFreeSlot))
        return StatusLoadLibraryFailed;
    // Read after the slot is held, which Pelmora_Uninit sees before it
    // frees the link.
    Link *link = g_link.load(std::memory_order_seq_cst);
    int status = StatusLoadLibraryFailed;
    if (link != nullptr && !link->dead.load(std::memory_order_relaxed) &&
        Settle(*link, lease.index)) {
        Slot &slot = link->shared->slots[lease.index];
        slot.op = static_cast<uint32_t>(op);
        slot.device = device;
        slot.offset = offset;
        if (!read)
            memcpy(slot.value, value, size);
        if (name != nullptr) {
            memcpy(slot.name, name, nameLength);
            slot.name[nameLength] = '\0';
        }
        const char *function = FunctionName(op);
        if (Exchange(*link, lease.index, function) == Awaited::Reached &&
            Believable(*link, slot, function, read ? size : 0, Returns::Access)) {
            status = slot.status;
            if (read && status == StatusOk)
                memcpy(value, slot.value, size);
        }
    }
    ReleaseSlot(lease);
    return status;
}

bool AttachProcess(void *module)
{
    g_module = static_cast<HMODULE>(module);
    if (!AttachSlots(WakeWaiter))
        return false;
    AttachCloser();
    InitializeCriticalSection(&g_lock);
    g_spinTicks = SpinTicks(kClientSpinMicroseconds);
    return true;
}

// Unloaded while the process goes on (FreeLibrary): no thread can be inside
// the DLL any more, so the helper is ended and everything the link holds is
// given back. At process exit nothing is done: other threads were ended
// wherever they were, and the helper ends by itself, seeing this process end.
void DetachProcess(bool processExits)
{
    if (processExits)
        return;
    Link *link = g_link.exchange(nullptr, std::memory_order_seq_cst);
    if (link != nullptr) {
        TerminateProcess(link->host, 0);
        Retire(link);
    }
    CloseRetiredLinks();
    DetachCloser();
    DetachSlots();
    DeleteCriticalSection(&g_lock);
}

// A new thread's thread-local value is set once now: where the index is
// past the ones every thread has room for, the first store makes that room
// on the process heap, which a thread ended by TerminateThread in the middle
// would leave locked for good. Here, the system has the thread in hand.
void AttachThread() { SlotThreadStarts(); }

void DetachThread() { SlotThreadEnds(); }

}  // namespace bridge
}  // namespace pelmora

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH: return pelmora::bridge::AttachProcess(module) ? TRUE : FALSE;
    case DLL_THREAD_ATTACH: pelmora::bridge::AttachThread(); break;
    case DLL_THREAD_DETACH: pelmora::bridge::DetachThread(); break;
    case DLL_PROCESS_DETACH: pelmora::bridge::DetachProcess(reserved != nullptr); break;
    default: break;
    }
    return TRUE;
}
