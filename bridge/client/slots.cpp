// The call slots' claims: the slow path of a thread without a slot, the
// cells of the threads that wait, the slots and cells of threads that
// ended, and the count Pelmora_Uninit waits on.
#include "slots.h"

#include <initializer_list>

#include "closer.h"

namespace pelmora {
namespace bridge {

SlotEntry g_slotEntries[kCallSlots];
DWORD g_slotTls = TLS_OUT_OF_INDEXES;
std::atomic<uint64_t> g_waitGeneration;

namespace {

// One waiting thread.
struct alignas(64) WaitCell {
    // 0: free; else the token of the claim that holds it: the waiter's, or
    // that of a thread taking it back from a waiter that ended.
    std::atomic<uint64_t> claim;
    // The order of arrival (0 until set: as if first).
    std::atomic<uint64_t> ticket;
    // A handle of the waiting thread, which keeps its id from being reused.
    std::atomic<HANDLE> owner;
    // 0: waiting; index + 1 of a slot handed to it; kOfferClosed: it left.
    std::atomic<uint32_t> offer;
};
constexpr uint32_t kOfferClosed = 0xFFFFFFFFu;
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
// How many timed-out waits go by between looks for slots of threads that
// ended inside a call (each look asks the system about every busy slot).
constexpr unsigned kEndedScanEvery = 8;

WaitCell g_cells[kWaitCells];
WakeCell g_wake;

// Numbers of claims, and tickets of waiters.
std::atomic<uint32_t> g_nextClaim{1};
std::atomic<uint64_t> g_nextTicket{1};

uint64_t NewToken()
{
    return ClaimToken(GetCurrentThreadId(), g_nextClaim.fetch_add(1, std::memory_order_relaxed));
}
uint32_t ClaimNumber(uint64_t token) { return static_cast<uint32_t>(token & 0x7FFFFFFFu); }

bool IsHanded(uint64_t state)
{
    return state != 0 && (state & 1) == 0 && (state >> 1) <= kWaitCells;
}
uint32_t HandedCell(uint64_t state) { return static_cast<uint32_t>(state >> 1) - 1; }

// Whether the thread that made a claim has ended. Asked through the handle
// the slot or cell keeps when it is that thread's (a handle of another claim
// may be left there by a thread ended before it stored its own); else by
// the thread's id: a thread that ended is either gone (no thread has the
// id) or has an exit code. Asking makes no handle, unless the kept one is
// not the thread's; one made is given up to the closer, as every handle on
// these paths is (closer.h tells why).
bool ClaimEnded(uint64_t token, HANDLE kept)
{
    const uint32_t id = ClaimThread(token);
    if (id == 0 || id == GetCurrentThreadId())
        return false;
    DWORD code = STILL_ACTIVE;
    if (kept != nullptr && GetThreadId(kept) == id)
        return GetExitCodeThread(kept, &code) && code != STILL_ACTIVE;
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (thread == nullptr)
        return GetLastError() == ERROR_INVALID_PARAMETER;  // no thread of that id
    const bool ended = GetExitCodeThread(thread, &code) && code != STILL_ACTIVE;
    DiscardHandle(thread);
    return ended;
}
bool SlotClaimEnded(uint32_t i, uint64_t state)
{
    return ClaimEnded(state >> 1, g_slotEntries[i].owner.load(std::memory_order_acquire));
}

// A handle of the calling thread, opened by its id: under Wine, opening
// takes no lock of the process, where duplicating the thread's pseudo
// handle takes the one closer.h tells of.
HANDLE OwnHandle()
{
    if (HANDLE self = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentThreadId()))
        return self;
    // Refused, as it may be to a thread that impersonates a client with
    // fewer rights.
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                         THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0))
        return nullptr;
    return self;
}

// A claim of a slot that holds no call.
bool IsIdleClaim(uint64_t state) { return state != 0 && (state & 1) == 0 && !IsHanded(state); }

// Claims slot i, which held `was`, for the token; the handle of the thread
// that held it before is given up.
bool TakeOver(uint32_t i, uint64_t was, uint64_t token, HANDLE self)
{
    SlotEntry &entry = g_slotEntries[i];
    if (!entry.state.compare_exchange_strong(was, (token << 1) | 1, std::memory_order_seq_cst))
        return false;
    HANDLE previous = entry.owner.exchange(self, std::memory_order_acq_rel);
    if (previous != self)
        DiscardHandle(previous);
    return true;
}

// The oldest waiter that has no slot offered yet; -1 when none.
int OldestWaiting()
{
    int oldest = -1;
    uint64_t oldestTicket = 0;
    for (uint32_t c = 0; c < kWaitCells; ++c) {
        if (g_cells[c].claim.load(std::memory_order_seq_cst) == 0 ||
            g_cells[c].offer.load(std::memory_order_seq_cst) != 0)
            continue;
        const uint64_t ticket = g_cells[c].ticket.load(std::memory_order_relaxed);
        if (oldest < 0 || ticket < oldestTicket) {
            oldest = static_cast<int>(c);
            oldestTicket = ticket;
        }
    }
    return oldest;
}

bool AnyCellTaken()
{
    for (const WaitCell &cell : g_cells)
        if (cell.claim.load(std::memory_order_seq_cst) != 0)
            return true;
    return false;
}

void HandOn(uint32_t i, uint64_t token, bool keep);

// Frees slot i, which held `was`: its claim's thread ended, or a hand-over
// went stale. It is claimed by this thread meanwhile, so that a thread
// ended here leaves a claim that others find ended; then it goes to a
// waiter, or becomes free without a handle.
bool FreeSlot(uint32_t i, uint64_t was)
{
    const uint64_t token = NewToken();
    if (!g_slotEntries[i].state.compare_exchange_strong(was, (token << 1) | 1,
                                                        std::memory_order_seq_cst))
        return false;
    HandOn(i, token, false);
    return true;
}

// A hand-over that no waiter will take: its cell left, or took another.
bool HandOverStale(uint32_t i, uint64_t state)
{
    const uint32_t c = HandedCell(state);
    return g_cells[c].offer.load(std::memory_order_seq_cst) != i + 1 ||
           g_cells[c].claim.load(std::memory_order_seq_cst) == 0;
}

// Takes back the cell of a waiter that ended (claimed meanwhile by this
// thread, like a slot being freed); a slot offered to it becomes a stale
// hand-over, which the next look at the slots frees.
void ReclaimCell(uint32_t c, uint64_t claim)
{
    WaitCell &cell = g_cells[c];
    if (!cell.claim.compare_exchange_strong(claim, NewToken(), std::memory_order_seq_cst))
        return;
    cell.offer.store(kOfferClosed, std::memory_order_seq_cst);
    DiscardHandle(cell.owner.exchange(nullptr, std::memory_order_acq_rel));
    cell.claim.store(0, std::memory_order_seq_cst);
}

// Takes back the cells of waiters that ended, and frees the slots handed to
// them.
void ReclaimEndedCells()
{
    for (uint32_t c = 0; c < kWaitCells; ++c) {
        const uint64_t claim = g_cells[c].claim.load(std::memory_order_seq_cst);
        if (claim != 0 && ClaimEnded(claim, g_cells[c].owner.load(std::memory_order_acquire)))
            ReclaimCell(c, claim);
    }
    for (uint32_t i = 0; i < kCallSlots; ++i) {
        const uint64_t state = g_slotEntries[i].state.load(std::memory_order_seq_cst);
        if (IsHanded(state) && HandOverStale(i, state))
            FreeSlot(i, state);
    }
}

// A free slot, else one that no call uses, else (when asked) one whose
// thread ended inside a call or whose hand-over went stale. The lowest
// free slot goes first, so that slots grow only with the threads that call
// at once. The slot's index in *index.
bool Claim(uint32_t *index, uint64_t token, HANDLE self, bool includeEnded)
{
    for (int pass = 0; pass < 3; ++pass) {
        if (pass == 2 && !includeEnded)
            break;
        for (uint32_t i = 0; i < kCallSlots; ++i) {
            const uint64_t state = g_slotEntries[i].state.load(std::memory_order_seq_cst);
            bool fits;
            if (pass == 0)
                fits = state == 0;
            else if (pass == 1)
                fits = IsIdleClaim(state);
            else
                fits = ((state & 1) != 0 && SlotClaimEnded(i, state)) ||
                       (IsHanded(state) && HandOverStale(i, state));
            if (fits && TakeOver(i, state, token, self)) {
                *index = i;
                return true;
            }
        }
    }
    return false;
}

// Takes a cell for the calling thread's claim and says it waits; -1 when
// every cell is taken. A handle of the thread goes into the cell, so that a
// thread ended while it waits leaves it where the cell's reclaimer closes it.
int JoinCell(uint64_t token)
{
    for (uint32_t c = 0; c < kWaitCells; ++c) {
        WaitCell &cell = g_cells[c];
        uint64_t free = 0;
        if (cell.claim.load(std::memory_order_relaxed) != 0 ||
            !cell.claim.compare_exchange_strong(free, token, std::memory_order_seq_cst))
            continue;
        cell.ticket.store(g_nextTicket.fetch_add(1, std::memory_order_relaxed),
                          std::memory_order_relaxed);
        DiscardHandle(cell.owner.exchange(OwnHandle(), std::memory_order_acq_rel));
        cell.offer.store(0, std::memory_order_seq_cst);
        // Counted before the caller's last look at the slots, so that a slot
        // given back after that look goes to a waiter.
        g_waitGeneration.fetch_add(1, std::memory_order_seq_cst);
        return static_cast<int>(c);
    }
    return -1;
}

// Takes the slot offered to cell c for the token: it is handed over, or
// its releaser is still between the offer and the hand-over (or ended
// there). False when it went elsewhere.
bool TakeOffered(uint32_t c, uint32_t i, uint64_t token, HANDLE self, bool asOwner)
{
    SlotEntry &entry = g_slotEntries[i];
    for (unsigned n = 0;; ++n) {
        uint64_t state = entry.state.load(std::memory_order_seq_cst);
        if (state == HandedTo(c) || ((state & 1) != 0 && n >= 64 && SlotClaimEnded(i, state))) {
            if (asOwner ? TakeOver(i, state, token, self)
                        : entry.state.compare_exchange_strong(state, (token << 1) | 1,
                                                              std::memory_order_seq_cst))
                return true;
            continue;
        }
        if ((state & 1) == 0 || g_cells[c].offer.load(std::memory_order_seq_cst) != i + 1)
            return false;
        if (n < 64)
            YieldProcessor();
        else
            Sleep(n < 256 ? 0 : 1);
    }
}

void HandOn(uint32_t i, uint64_t token, bool keep);

// The waiter leaves its cell; a slot offered to it that it does not use
// goes on to the next waiter. Returns the thread's handle the cell held.
HANDLE LeaveCell(uint32_t c, uint32_t held, uint64_t token)
{
    WaitCell &cell = g_cells[c];
    const uint32_t offer = cell.offer.exchange(kOfferClosed, std::memory_order_seq_cst);
    if (offer != 0 && offer != kOfferClosed && offer - 1 != held &&
        TakeOffered(c, offer - 1, token, nullptr, false))
        HandOn(offer - 1, token, false);
    HANDLE owner = cell.owner.exchange(nullptr, std::memory_order_acq_rel);
    cell.claim.store(0, std::memory_order_seq_cst);
    return owner;
}

// Slot i is in a call of the token's claim (or being freed by it), which
// ends: it goes to the waiter that has waited longest, or (none waiting)
// stays the claim's (keep) or becomes free, without its owner's handle.
// The waiter is woken while the slot is still in the call, so that the
// link whose event it signals is not freed meanwhile.
void HandOn(uint32_t i, uint64_t token, bool keep)
{
    SlotEntry &entry = g_slotEntries[i];
    const uint64_t busy = (token << 1) | 1;
    for (;;) {
        uint64_t generation = g_waitGeneration.load(std::memory_order_seq_cst);
        const int c = generation != 0 ? OldestWaiting() : -1;
        if (c < 0) {
            if (generation != 0 && !AnyCellTaken() &&
                g_waitGeneration.compare_exchange_strong(generation, 0, std::memory_order_seq_cst))
                generation = 0;
            uint64_t left = keep ? token << 1 : 0;
            if (!keep)
                DiscardHandle(entry.owner.exchange(nullptr, std::memory_order_acq_rel));
            entry.state.store(left, std::memory_order_seq_cst);
            // A thread that began to wait after the look at the cells looks
            // at the slots after it said so, but may have looked before this
            // store: the slot is taken back for it, unless taken meanwhile.
            if (g_waitGeneration.load(std::memory_order_seq_cst) == generation ||
                !entry.state.compare_exchange_strong(left, busy, std::memory_order_seq_cst))
                return;
            continue;
        }
        WaitCell &cell = g_cells[c];
        const uint64_t claim = cell.claim.load(std::memory_order_seq_cst);
        if (claim != 0 && ClaimEnded(claim, cell.owner.load(std::memory_order_acquire))) {
            ReclaimCell(static_cast<uint32_t>(c), claim);
            continue;
        }
        uint32_t waiting = 0;
        if (!cell.offer.compare_exchange_strong(waiting, i + 1, std::memory_order_seq_cst))
            continue;
        g_wake(static_cast<uint32_t>(c));
        entry.state.store(HandedTo(static_cast<uint32_t>(c)), std::memory_order_seq_cst);
        return;
    }
}

}  // namespace

bool AttachSlots(WakeCell wake)
{
    g_wake = wake;
    g_slotTls = TlsAlloc();
    return g_slotTls != TLS_OUT_OF_INDEXES;
}

void DetachSlots()
{
    for (SlotEntry &entry : g_slotEntries) {
        HANDLE owner = entry.owner.exchange(nullptr, std::memory_order_relaxed);
        if (owner != nullptr)
            CloseHandle(owner);
        entry.state.store(0, std::memory_order_relaxed);
    }
    for (WaitCell &cell : g_cells) {
        if (HANDLE owner = cell.owner.exchange(nullptr))
            CloseHandle(owner);
        cell.claim.store(0, std::memory_order_relaxed);
        cell.offer.store(0, std::memory_order_relaxed);
    }
    g_waitGeneration.store(0, std::memory_order_relaxed);
    if (g_slotTls != TLS_OUT_OF_INDEXES)
        TlsFree(g_slotTls);
    g_slotTls = TLS_OUT_OF_INDEXES;
}

void SlotThreadStarts()
{
    if (g_slotTls != TLS_OUT_OF_INDEXES)
        TlsSetValue(g_slotTls, nullptr);
}

void SlotThreadEnds()
{
    if (g_slotTls == TLS_OUT_OF_INDEXES)
        return;
    const uintptr_t held = reinterpret_cast<uintptr_t>(TlsGetValue(g_slotTls));
    if (held == 0)
        return;
    TlsSetValue(g_slotTls, nullptr);
    const uint32_t i = TlsIndex(held);
    // Held for a moment, so that nobody takes it while its handle goes.
    const uint64_t token = TlsClaim(held);
    uint64_t idle = token << 1;
    if (g_slotEntries[i].state.compare_exchange_strong(idle, idle | 1, std::memory_order_seq_cst))
        HandOn(i, token, false);
    // A thread that ends by itself is inside no call of the program.
    CloseDiscarded();
}

void ReleaseToWaiters(const Lease &lease) { HandOn(lease.index, lease.token, true); }

bool AcquireSlotSlowly(Lease &lease, WaitForSlot wait)
{
    // A slot's claim keeps a handle of its thread, which keeps the thread's
    // id from being reused, so that others can tell when the thread has
    // ended even when TerminateThread ends it and no detach runs. The handle
    // is made once the slot is claimed (or held by the waiting cell
    // meanwhile), so a thread ended while it looks leaves none behind.
    const uint64_t token = NewToken();
    int cell = -1;
    bool claimed = false, includeEnded = false;
    for (unsigned timeouts = 0;;) {
        if (cell >= 0) {
            const uint32_t offer = g_cells[cell].offer.load(std::memory_order_seq_cst);
            if (offer != 0 && offer != kOfferClosed) {
                if (TakeOffered(static_cast<uint32_t>(cell), offer - 1, token, nullptr, true)) {
                    lease.index = offer - 1;
                    claimed = true;
                    break;
                }
                // It went elsewhere: open for another.
                uint32_t stale = offer;
                g_cells[cell].offer.compare_exchange_strong(stale, 0, std::memory_order_seq_cst);
            }
        }
        if (Claim(&lease.index, token, nullptr, includeEnded)) {
            claimed = true;
            break;
        }
        if (cell < 0 && (cell = JoinCell(token)) >= 0)
            continue;  // counted among the waiters: one more look before waiting
        bool timedOut = false;
        if (!wait(cell, &timedOut))
            break;
        includeEnded = timedOut && ++timeouts % kEndedScanEvery == 0;
        if (includeEnded)
            ReclaimEndedCells();
    }
    HANDLE self = cell >= 0 ? LeaveCell(static_cast<uint32_t>(cell), claimed ? lease.index : kNoSlot,
                                        token)
                            : nullptr;
    if (!claimed) {
        DiscardHandle(self);
        return false;
    }
    if (self == nullptr)
        self = OwnHandle();
    HANDLE previous = g_slotEntries[lease.index].owner.exchange(self, std::memory_order_acq_rel);
    if (previous != self)
        DiscardHandle(previous);
    lease.token = token;
    TlsSetValue(g_slotTls, reinterpret_cast<void *>(static_cast<uintptr_t>(
                               (static_cast<uint64_t>(ClaimNumber(token)) << 16) | (lease.index + 1))));
    return true;
}

bool CallsInFlight()
{
    bool inFlight = false;
    for (uint32_t c = 0; c < kWaitCells; ++c) {
        const uint64_t claim = g_cells[c].claim.load(std::memory_order_seq_cst);
        if (claim == 0)
            continue;
        if (ClaimEnded(claim, g_cells[c].owner.load(std::memory_order_acquire)))
            ReclaimCell(c, claim);
        else
            inFlight = true;
    }
    for (uint32_t i = 0; i < kCallSlots; ++i) {
        const uint64_t state = g_slotEntries[i].state.load(std::memory_order_seq_cst);
        if (state == 0)
            continue;
        if (IsHanded(state)) {
            if (!HandOverStale(i, state) || !FreeSlot(i, state))
                inFlight = true;
            continue;
        }
        // Idle or in a call: a thread that ended gives its slot and handle back.
        if (SlotClaimEnded(i, state) && FreeSlot(i, state))
            continue;
        if ((state & 1) != 0)
            inFlight = true;
    }
    return inFlight;
}

}  // namespace bridge
}  // namespace pelmora
