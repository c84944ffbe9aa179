// The call slots' claims: the slow path of a thread without a slot, the
// slots of threads that ended, and the count Pelmora_Uninit waits on.
#include "slots.h"

namespace pelmora {
namespace bridge {

SlotEntry g_slotEntries[kCallSlots];
DWORD g_slotTls = TLS_OUT_OF_INDEXES;
std::atomic<uint32_t> g_slotWaiters;
HANDLE g_slotFreed;

namespace {

// Guards the owners' handles: who replaces or closes one, and who asks
// whether its thread ended, so that no handle is asked after it was closed.
SRWLOCK g_ownersLock = SRWLOCK_INIT;
// Tokens of claims; never reused while the DLL is loaded (56 bits of them).
// Token 1 is kSlotHandedOver's.
std::atomic<uint64_t> g_nextToken{2};

bool Ended(HANDLE thread)
{
    return thread != nullptr && WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
}

// Claims slot i, which held `was`, for the token; the handle of the thread
// that held it goes.
bool TakeOver(uint32_t i, uint64_t was, uint64_t token, HANDLE self)
{
    if (!g_slotEntries[i].state.compare_exchange_strong(was, (token << 1) | 1,
                                                        std::memory_order_seq_cst))
        return false;
    HANDLE previous = g_slotEntries[i].owner.exchange(self, std::memory_order_relaxed);
    if (previous != nullptr)
        CloseHandle(previous);
    return true;
}

// A free slot (or, for a thread counted among the waiters, one handed to
// them), else one no call uses, else (when asked) one whose thread ended
// inside a call. The slot's index in *index.
bool Claim(uint32_t *index, uint64_t token, HANDLE self, bool waiter, bool includeEnded)
{
    AcquireSRWLockExclusive(&g_ownersLock);
    bool claimed = false;
    for (int pass = 0; pass < 3 && !claimed; ++pass) {
        if (pass == 2 && !includeEnded)
            break;
        for (uint32_t i = 0; i < kCallSlots && !claimed; ++i) {
            const uint64_t state = g_slotEntries[i].state.load(std::memory_order_relaxed);
            const bool fits =
                pass == 0   ? state == 0 || (waiter && state == kSlotHandedOver)
                : pass == 1 ? state != 0 && state != kSlotHandedOver && (state & 1) == 0
                            : (state & 1) != 0 &&
                                  Ended(g_slotEntries[i].owner.load(std::memory_order_relaxed));
            if (fits && TakeOver(i, state, token, self)) {
                *index = i;
                claimed = true;
            }
        }
    }
    ReleaseSRWLockExclusive(&g_ownersLock);
    return claimed;
}

}  // namespace

bool AttachSlots()
{
    g_slotTls = TlsAlloc();
    if (g_slotTls == TLS_OUT_OF_INDEXES)
        return false;
    g_slotFreed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (g_slotFreed == nullptr) {
        TlsFree(g_slotTls);
        g_slotTls = TLS_OUT_OF_INDEXES;
        return false;
    }
    return true;
}

void DetachSlots()
{
    for (SlotEntry &entry : g_slotEntries) {
        HANDLE owner = entry.owner.exchange(nullptr, std::memory_order_relaxed);
        if (owner != nullptr)
            CloseHandle(owner);
        entry.state.store(0, std::memory_order_relaxed);
    }
    if (g_slotFreed != nullptr)
        CloseHandle(g_slotFreed);
    g_slotFreed = nullptr;
    if (g_slotTls != TLS_OUT_OF_INDEXES)
        TlsFree(g_slotTls);
    g_slotTls = TLS_OUT_OF_INDEXES;
}

void SlotThreadEnds()
{
    if (g_slotTls == TLS_OUT_OF_INDEXES)
        return;
    const uintptr_t held = reinterpret_cast<uintptr_t>(TlsGetValue(g_slotTls));
    if (held == 0)
        return;
    SlotEntry &entry = g_slotEntries[(held & 0xFF) - 1];
    // Held for a moment, so that nobody takes it while its handle goes.
    uint64_t idle = static_cast<uint64_t>(held >> 8) << 1;
    if (!entry.state.compare_exchange_strong(idle, idle | 1, std::memory_order_seq_cst))
        return;  // taken by another thread since
    AcquireSRWLockExclusive(&g_ownersLock);
    HANDLE owner = entry.owner.exchange(nullptr, std::memory_order_relaxed);
    ReleaseSRWLockExclusive(&g_ownersLock);
    if (owner != nullptr)
        CloseHandle(owner);
    entry.state.store(0, std::memory_order_seq_cst);
    if (g_slotWaiters.load(std::memory_order_seq_cst) != 0)
        SetEvent(g_slotFreed);
    TlsSetValue(g_slotTls, nullptr);
}

bool AcquireSlotSlowly(Lease &lease, WaitForSlot wait)
{
    // The handle tells others when this thread has ended, even when it ends
    // with TerminateThread and no detach runs.
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                         SYNCHRONIZE, FALSE, 0))
        self = nullptr;
    const uint64_t token = g_nextToken.fetch_add(1, std::memory_order_relaxed);
    bool includeEnded = false;
    for (;;) {
        bool claimed = Claim(&lease.index, token, self, false, includeEnded);
        bool goOn = true;
        if (!claimed) {
            // Counted as a waiter before the last look, so that a slot given
            // back after that look wakes this thread.
            g_slotWaiters.fetch_add(1, std::memory_order_seq_cst);
            claimed = Claim(&lease.index, token, self, true, includeEnded);
            bool timedOut = false;
            if (!claimed)
                goOn = wait(&timedOut);
            g_slotWaiters.fetch_sub(1, std::memory_order_seq_cst);
            includeEnded = timedOut;
        }
        if (claimed) {
            lease.token = token;
            TlsSetValue(g_slotTls, reinterpret_cast<void *>(
                                       static_cast<uintptr_t>((token << 8) | (lease.index + 1))));
            return true;
        }
        if (!goOn) {
            if (self != nullptr)
                CloseHandle(self);
            return false;
        }
    }
}

bool CallsInFlight()
{
    if (g_slotWaiters.load(std::memory_order_seq_cst) != 0)
        return true;
    bool inFlight = false;
    AcquireSRWLockExclusive(&g_ownersLock);
    for (SlotEntry &entry : g_slotEntries) {
        uint64_t state = entry.state.load(std::memory_order_seq_cst);
        if ((state & 1) == 0)
            continue;
        HANDLE owner = entry.owner.load(std::memory_order_relaxed);
        if (Ended(owner) && entry.state.compare_exchange_strong(state, 0, std::memory_order_seq_cst)) {
            entry.owner.store(nullptr, std::memory_order_relaxed);
            CloseHandle(owner);
            continue;
        }
        inFlight = true;
    }
    ReleaseSRWLockExclusive(&g_ownersLock);
    return inFlight;
}

}  // namespace bridge
}  // namespace pelmora
