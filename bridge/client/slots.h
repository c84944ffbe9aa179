// The call slots of the calling threads. A thread keeps the slot it used
// last (its thread-local value names it), so a thread that calls often
// takes it back with one compare-and-swap on a cache line of its own. A
// thread without a slot takes a free one, the lowest first, so slots (and
// the helper's threads behind them) grow with the number of threads that
// call at once, up to kCallSlots; only when every slot is taken does it take
// one that no call uses. When every slot is in a call, a thread waits in a
// cell of its own, in the order of arrival: a call that ends while threads
// wait hands its slot to the one that has waited longest, with one wake-up.
//
// Nothing here is a lock or a count that a thread ended by TerminateThread
// at any instruction could leave wrong: a slot and a cell each name the
// claim that holds them and a handle of its thread, so whoever finds the
// thread ended takes the slot or the cell back; whether threads wait is a
// number that only says "look at the cells", and a look that finds none
// taken puts it back to zero. Nor does any of it close or duplicate a
// handle, which under Wine takes a lock of the process (closer.h).
//
// Slots are never tied to a link: they live as long as the DLL, so a call
// that holds one can be counted by Pelmora_Uninit before it frees a link.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "protocol.h"

namespace pelmora {
namespace bridge {

// A slot held for one call: its index and the token of the thread's claim.
struct Lease {
    uint32_t index;
    uint64_t token;
};

// Waits a little for a slot to come free: for the waiter's cell to be woken
// (no cell, -1: only for the time), the helper to end or a short while;
// false to give up (no live link). *timedOut tells that nothing woke it, so
// slots and cells of threads that ended are looked for on the next try.
using WaitForSlot = bool (*)(int cell, bool *timedOut);
// Wakes the thread waiting in a cell, through the event the link has for it.
using WakeCell = void (*)(uint32_t cell);

// Cells for the threads that wait for a slot. A thread that finds every
// cell taken too looks again now and then.
inline constexpr uint32_t kWaitCells = 256;
// A claim's token names the thread that made it, (thread id << 31) | a
// number of 31 bits that differs from one claim to the next, so that
// whether a claim's thread has ended can be asked by its id, whatever the
// thread did before it was ended. A slot or cell keeps a handle of that
// thread, and a thread holds one while it claims, so its id is not reused
// while the claim stands. Tokens 1..kWaitCells stand for "handed to the
// thread in cell token - 1"; thread ids are never 0, so no claim's token is
// as small.
inline uint64_t ClaimToken(uint32_t thread, uint32_t number)
{
    return (static_cast<uint64_t>(thread) << 31) | (number & 0x7FFFFFFFu);
}
inline uint32_t ClaimThread(uint64_t token) { return static_cast<uint32_t>(token >> 31); }
inline constexpr uint64_t HandedTo(uint32_t cell) { return static_cast<uint64_t>(cell + 1) << 1; }

struct alignas(64) SlotEntry {
    // 0: free. Else the token of the claim that holds it, shifted left by
    // one, with the low bit set while a call uses it; HandedTo(cell): given
    // to the thread waiting in that cell.
    std::atomic<uint64_t> state;
    // A handle of a thread that held it, which keeps its id from being
    // reused; given up to the closer by whoever takes the slot next.
    std::atomic<HANDLE> owner;
};

extern SlotEntry g_slotEntries[kCallSlots];
extern DWORD g_slotTls;  // the thread's claim: (its number << 16) | (index + 1)
// Non-zero: threads may wait in cells, so a call that ends looks there. A
// thread that takes a cell adds one; a look that finds no cell taken sets
// it back to zero, unless a thread added one meanwhile.
extern std::atomic<uint64_t> g_waitGeneration;

bool AttachSlots(WakeCell wake);
// The DLL is unloaded while the process goes on: the owners' handles, the
// cells' events and the thread-local index are given back.
void DetachSlots();
// A thread that starts stores its (empty) claim once; one that ends gives
// its slot back.
void SlotThreadStarts();
void SlotThreadEnds();

bool AcquireSlotSlowly(Lease &lease, WaitForSlot wait);
// A call ends while threads may wait: the slot, still in the call, goes to
// the thread that has waited longest, or becomes the caller's again.
void ReleaseToWaiters(const Lease &lease);

inline uint64_t TlsClaim(uintptr_t held)
{
    return ClaimToken(GetCurrentThreadId(), static_cast<uint32_t>(static_cast<uint64_t>(held) >> 16));
}
inline uint32_t TlsIndex(uintptr_t held) { return static_cast<uint32_t>(held & 0xFFFF) - 1; }

// Takes a slot for the calling thread's call; false when wait gave up.
inline bool AcquireSlot(Lease &lease, WaitForSlot wait)
{
    const uintptr_t held = reinterpret_cast<uintptr_t>(TlsGetValue(g_slotTls));
    if (held != 0) {
        lease.index = TlsIndex(held);
        lease.token = TlsClaim(held);
        uint64_t idle = lease.token << 1;
        if (g_slotEntries[lease.index].state.compare_exchange_strong(idle, idle | 1,
                                                                     std::memory_order_seq_cst))
            return true;
    }
    return AcquireSlotSlowly(lease, wait);
}

// Ends the call: the slot stays the thread's until another takes it, or,
// while threads wait, goes to them. The store and the look at the waiters'
// number are sequentially consistent, as a waiter's number and its look at
// the slots are, so either the waiter sees the slot free or this call sees
// the waiter (handover.pml checks the pair).
inline void ReleaseSlot(const Lease &lease)
{
    SlotEntry &entry = g_slotEntries[lease.index];
    if (g_waitGeneration.load(std::memory_order_seq_cst) == 0) {
        const uint64_t idle = lease.token << 1;
        entry.state.store(idle, std::memory_order_seq_cst);
        if (g_waitGeneration.load(std::memory_order_seq_cst) == 0)
            return;
        // A thread began to wait meanwhile: the slot goes to it, if still idle.
        uint64_t expected = idle;
        if (!entry.state.compare_exchange_strong(expected, idle | 1, std::memory_order_seq_cst))
            return;  // taken meanwhile; its taker hands it on when done
    }
    ReleaseToWaiters(lease);
}

// Whether a call holds a slot or waits for one. Slots and cells of threads
// that ended (inside a call or not) are taken back on the way, and their
// handles closed. For Pelmora_Init and Pelmora_Uninit, under their lock.
bool CallsInFlight();

}  // namespace bridge
}  // namespace pelmora
