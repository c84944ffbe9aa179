// The link to the 32-bit helper: Pelmora_Init and Pelmora_Uninit through
// it, the calls of the access operations, and the DLL's entry. The slots
// the calls take are slots.cpp's; starting the helper is host_start.cpp's.
#include "link.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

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
// How often a thread waiting for a slot looks for slots whose threads
// ended inside a call, when no slot came free meanwhile.
constexpr DWORD kSlotRescanMs = 10;

HMODULE g_module;
CRITICAL_SECTION g_lock;  // Pelmora_Init and Pelmora_Uninit
// The link calls go through; published last.
std::atomic<Link *> g_link;
// Links no longer in use that a call may still be inside.
Link *g_retired;
LONGLONG g_spinTicks;

class LockGuard {
public:
    LockGuard() { EnterCriticalSection(&g_lock); }
    ~LockGuard() { LeaveCriticalSection(&g_lock); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;
};

// Marks the slot wanted the first time this link uses it, so that the
// helper starts its thread.
void Want(Link &link, uint32_t index)
{
    if (link.started[index])
        return;
    link.shared->slots[index].wanted.store(1, std::memory_order_seq_cst);
    SetEvent(link.startEvent);
    link.started[index] = true;
}

// Hands the slot's request over and waits for the reply, for at most
// timeoutMs once the spin is over. PeerEnded marks the link dead.
Awaited Exchange(Link &link, uint32_t index, DWORD timeoutMs = INFINITE)
{
    Want(link, index);
    Slot &slot = link.shared->slots[index];
    const uint32_t number = slot.requestNumber.load(std::memory_order_relaxed) + 1;
    Publish(slot.requestNumber, number, slot.hostSleeps, link.events[2 * index]);
    Awaited result = Await(slot.replyNumber, [number](uint32_t reply) { return reply == number; },
                           slot.clientSleeps, link.events[2 * index + 1], link.host, g_spinTicks,
                           timeoutMs);
    if (result == Awaited::PeerEnded)
        link.dead.store(true, std::memory_order_relaxed);
    return result;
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
    Want(link, index);
    SetEvent(link.events[2 * index]);
    if (Await(slot.replyNumber, [asked](uint32_t reply) { return reply == asked; },
              slot.clientSleeps, link.events[2 * index + 1], link.host, g_spinTicks) ==
        Awaited::Reached)
        return true;
    link.dead.store(true, std::memory_order_relaxed);
    return false;
}

// A thread waits for a slot here, while every slot is in a call: for one to
// come free, or the helper to end, or a short while. It is counted among
// the waiters, so the link cannot be freed under it.
bool WaitForFreeSlot(bool *timedOut)
{
    Link *link = g_link.load(std::memory_order_seq_cst);
    if (link == nullptr || link->dead.load(std::memory_order_relaxed))
        return false;
    HANDLE handles[2] = {g_slotFreed, link->host};
    const DWORD woke = WaitForMultipleObjects(2, handles, FALSE, kSlotRescanMs);
    if (woke != WAIT_OBJECT_0 && woke != WAIT_TIMEOUT) {
        link->dead.store(true, std::memory_order_relaxed);
        return false;
    }
    *timedOut = woke == WAIT_TIMEOUT;
    return true;
}

// Init or Uninit in the helper, through its own slot, under the lock;
// StatusLoadLibraryFailed when it ended first or did not answer in time.
int LifecycleCall(Link &link, Op op, DWORD timeoutMs = INFINITE)
{
    Slot &slot = link.shared->slots[kLifecycleSlot];
    slot.op = static_cast<uint32_t>(op);
    return Exchange(link, kLifecycleSlot, timeoutMs) == Awaited::Reached ? slot.status
                                                                          : StatusLoadLibraryFailed;
}

// Ends the helper of this link: asked first, it runs Pelmora_Uninit and ends
// by itself; one that does not within kHostAnswerMs (or is not asked) is
// ended. Returns within kHostAnswerMs + kHostEndMs.
void EndHost(Link &link, bool askFirst)
{
    const ULONGLONG start = GetTickCount64();
    if (askFirst && !link.dead.load(std::memory_order_relaxed))
        LifecycleCall(link, Op::Uninit, kHostAnswerMs);
    const ULONGLONG spent = GetTickCount64() - start;
    const DWORD left = spent < kHostAnswerMs ? static_cast<DWORD>(kHostAnswerMs - spent) : 0;
    if (WaitForSingleObject(link.host, askFirst ? left : 0) != WAIT_OBJECT_0) {
        TerminateProcess(link.host, 1);
        WaitForSingleObject(link.host, kHostEndMs);
    }
    link.dead.store(true, std::memory_order_relaxed);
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
void Withdraw(Link *link, bool askFirst)
{
    g_link.store(nullptr, std::memory_order_seq_cst);
    EndHost(*link, askFirst);
    Retire(link);
    FreeRetiredLinks(kCallsLeaveMs);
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

    link = StartHost(g_module);
    if (link == nullptr)
        return StatusLoadLibraryFailed;
    int status = LifecycleCall(*link, Op::Init);
    if (link->dead.load(std::memory_order_relaxed)) {
        // It started but ended before it answered: a library it needs is
        // missing, or it is not the helper of this version.
        DWORD code = 0;
        WaitForSingleObject(link->host, kHostEndMs);
        GetExitCodeProcess(link->host, &code);
        char why[96];
        snprintf(why, sizeof why, "the helper ended before it answered (exit code 0x%08lX)",
                 static_cast<unsigned long>(code));
        ReportStartFailure(link->path, why);
    }
    if (status != StatusOk) {
        // Nothing is bound: the helper has no more to do. No call has seen
        // this link.
        EndHost(*link, true);
        CloseLink(link);
        return status;
    }
    g_link.store(link, std::memory_order_seq_cst);
    return StatusOk;
}

int UninitThroughHost()
{
    LockGuard lock;
    Link *link = g_link.load(std::memory_order_relaxed);
    if (link != nullptr)
        Withdraw(link, true);
    else
        FreeRetiredLinks(kCallsLeaveMs);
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
        if (Exchange(*link, lease.index) == Awaited::Reached) {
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
    if (!AttachSlots())
        return false;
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
    DetachSlots();
    DeleteCriticalSection(&g_lock);
}

void DetachThread() { SlotThreadEnds(); }

}  // namespace bridge
}  // namespace pelmora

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
