// The call slots of the calling threads. A thread keeps the slot it used
// last (its thread-local value names it), so a thread that calls often
// takes it back with one compare-and-swap on a cache line of its own. A
// slot not in a call may be taken by any thread that has none; a thread
// whose slot was taken finds another. When every slot is in a call, a
// thread waits without spinning until one comes free, watching the helper;
// while threads wait, a call that ends hands its slot to them rather than
// keeping it for its thread's next call, so that a waiting thread is not
// outrun for ever by threads that call without pause.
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

// Waits a little for a slot to come free: false to give up (no live link).
// *timedOut tells that no slot came free meanwhile, so slots of threads that
// ended inside a call are looked for on the next try.
using WaitForSlot = bool (*)(bool *timedOut);

// A slot handed to the threads that wait: the state of token 1, which no
// claim is given.
inline constexpr uint64_t kSlotHandedOver = 2;

struct alignas(64) SlotEntry {
    // 0: free; kSlotHandedOver: free for a waiting thread. Else the token
    // of the claim that holds it, shifted left by one, with the low bit set
    // while a call uses it.
    std::atomic<uint64_t> state;
    // A handle of the claiming thread, which tells when it has ended.
    std::atomic<HANDLE> owner;
};

extern SlotEntry g_slotEntries[kCallSlots];
extern DWORD g_slotTls;  // the thread's claim: (token << 8) | (index + 1)
extern std::atomic<uint32_t> g_slotWaiters;
extern HANDLE g_slotFreed;

bool AttachSlots();
// The DLL is unloaded while the process goes on: the owners' handles and
// the thread-local index are given back.
void DetachSlots();
// A thread that ends gives its slot back.
void SlotThreadEnds();

bool AcquireSlotSlowly(Lease &lease, WaitForSlot wait);

// Takes a slot for the calling thread's call; false when wait gave up.
inline bool AcquireSlot(Lease &lease, WaitForSlot wait)
{
    const uintptr_t held = reinterpret_cast<uintptr_t>(TlsGetValue(g_slotTls));
    if (held != 0) {
        lease.index = static_cast<uint32_t>(held & 0xFF) - 1;
        lease.token = held >> 8;
        uint64_t idle = lease.token << 1;
        if (g_slotEntries[lease.index].state.compare_exchange_strong(idle, idle | 1,
                                                                     std::memory_order_seq_cst))
            return true;
    }
    return AcquireSlotSlowly(lease, wait);
}

// Ends the call: the slot stays the thread's until another takes it, or,
// while threads wait, goes to them. A waiter is woken; the store and the
// waiters' count are sequentially consistent, as the waiter's count and its
// look at the slots are, so a waiter that looked before the store is woken.
inline void ReleaseSlot(const Lease &lease)
{
    const bool waiting = g_slotWaiters.load(std::memory_order_seq_cst) != 0;
    g_slotEntries[lease.index].state.store(waiting ? kSlotHandedOver : lease.token << 1,
                                           std::memory_order_seq_cst);
    if (waiting || g_slotWaiters.load(std::memory_order_seq_cst) != 0)
        SetEvent(g_slotFreed);
}

// Whether a call holds a slot or waits for one. A slot whose thread ended
// inside a call is made free on the way. For Pelmora_Init and
// Pelmora_Uninit, under their lock.
bool CallsInFlight();

}  // namespace bridge
}  // namespace pelmora
