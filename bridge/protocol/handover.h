// The two halves of a hand-over, the same on both sides of the bridge:
// publishing a new number, and waiting for a number to change by spinning
// briefly and then blocking on an event together with the peer process.
// handover.pml beside it models the two under x86's memory model for Spin;
// the suite's handover_model check reads the memory orders of the number
// store in Publish and of the flag store in AwaitChange from here.
#pragma once

#include <windows.h>

#include "protocol.h"

namespace pelmora {
namespace bridge {

// A handle value as the header carries it, and back (handles sign-extend).
inline uint32_t HandleValue(HANDLE handle)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}
inline HANDLE HandleFromValue(uint32_t value)
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int32_t>(value)));
}

// Stores the number, then wakes the other side if it said it blocks.
inline void Publish(std::atomic<uint32_t> &number, uint32_t value,
                    const std::atomic<uint32_t> &peerSleeps, HANDLE event)
{
    number.store(value, std::memory_order_seq_cst);
    if (peerSleeps.load(std::memory_order_seq_cst) != 0)
        SetEvent(event);
}

// Performance-counter ticks in the given number of microseconds.
inline LONGLONG SpinTicks(uint32_t microseconds)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    // In 32 bits, which the 32-bit side divides without a run-time helper;
    // the counter runs at a few MHz to a few GHz.
    const LONGLONG perSecond = frequency.QuadPart < 0x7FFFFFFF ? frequency.QuadPart : 0x7FFFFFFF;
    return MulDiv(static_cast<int>(perSecond), static_cast<int>(microseconds), 1000000);
}

// How a wait for a number ended.
enum class Awaited { Reached, PeerEnded, TimedOut };

// Waits until reached(number) holds: spins for spinTicks, then blocks on
// event and peer, for at most timeoutMs (INFINITE: no bound) after the spin.
// PeerEnded when the peer ended (or the wait failed) first.
template <typename Reached>
Awaited Await(const std::atomic<uint32_t> &number, Reached reached, std::atomic<uint32_t> &sleeps,
              HANDLE event, HANDLE peer, LONGLONG spinTicks, DWORD timeoutMs = INFINITE)
{
    if (reached(number.load(std::memory_order_acquire)))
        return Awaited::Reached;
    LARGE_INTEGER start, now;
    QueryPerformanceCounter(&start);
    for (unsigned spins = 1;; ++spins) {
        YieldProcessor();
        if (reached(number.load(std::memory_order_acquire)))
            return Awaited::Reached;
        // The clock is read now and then: it costs more than a look at the word.
        if ((spins & 255) == 0) {
            QueryPerformanceCounter(&now);
            if (now.QuadPart - start.QuadPart >= spinTicks)
                break;
        }
    }
    const ULONGLONG deadline = timeoutMs == INFINITE ? 0 : GetTickCount64() + timeoutMs;
    HANDLE handles[2] = {event, peer};
    for (;;) {
        sleeps.store(1, std::memory_order_seq_cst);
        if (reached(number.load(std::memory_order_seq_cst))) {
            sleeps.store(0, std::memory_order_relaxed);
            return Awaited::Reached;
        }
        DWORD wait = INFINITE;
        if (timeoutMs != INFINITE) {
            const ULONGLONG tick = GetTickCount64();
            wait = tick < deadline ? static_cast<DWORD>(deadline - tick) : 0;
        }
        DWORD woke = WaitForMultipleObjects(2, handles, FALSE, wait);
        sleeps.store(0, std::memory_order_relaxed);
        if (reached(number.load(std::memory_order_acquire)))
            return Awaited::Reached;
        if (woke == WAIT_TIMEOUT)
            return Awaited::TimedOut;
        if (woke != WAIT_OBJECT_0)
            return Awaited::PeerEnded;
    }
}

// Waits until number no longer holds old, with no bound but the peer's end.
// True once it changed; false when the peer ended (or the wait failed) first.
inline bool AwaitChange(const std::atomic<uint32_t> &number, uint32_t old,
                        std::atomic<uint32_t> &sleeps, HANDLE event, HANDLE peer,
                        LONGLONG spinTicks)
{
    return Await(number, [old](uint32_t now) { return now != old; }, sleeps, event, peer,
                 spinTicks) == Awaited::Reached;
}

}  // namespace bridge
}  // namespace pelmora
