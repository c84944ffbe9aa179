// The handles that calls give up, and the thread that closes them.
#include "closer.h"

#include <atomic>
#include <cstdint>

namespace pelmora {
namespace bridge {
namespace {

// Room for handles given up and not closed yet. Calls give up about one a
// hand-over of a slot to a waiting thread, and the closer is woken for
// each, so the room only has to last while it wakes.
constexpr uint32_t kDiscardRoom = 1024;
// How long Pelmora_Uninit, and the unload, wait for the closer to end.
constexpr DWORD kCloserEndMs = 1000;
// How long a call that finds every place taken waits for the closer.
constexpr DWORD kRoomWaitMs = 1000;

std::atomic<HANDLE> g_discarded[kDiscardRoom];
std::atomic<uint32_t> g_nextPlace;
// Auto-reset: a handle was given up, or the closer is told what to do.
HANDLE g_wake;
// The closer thread; under the lock of Pelmora_Init and Pelmora_Uninit.
HANDLE g_closer;
// What the closer does once it has closed what is there: wait for more,
// end, or stay in a wait that holds nothing until the unload ends it.
enum Order : uint32_t { kRun, kStop, kPark };
std::atomic<uint32_t> g_order{kStop};
std::atomic<bool> g_parked;

DWORD WINAPI CloserMain(LPVOID)
{
    for (;;) {
        CloseDiscarded();
        const uint32_t order = g_order.load(std::memory_order_acquire);
        if (order == kStop)
            return 0;
        if (order == kPark) {
            g_parked.store(true, std::memory_order_release);
            for (;;)
                SleepEx(INFINITE, FALSE);
        }
        WaitForSingleObject(g_wake, INFINITE);
    }
}

}  // namespace

void AttachCloser() { g_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr); }

namespace {

bool Place(HANDLE handle)
{
    const uint32_t first = g_nextPlace.fetch_add(1, std::memory_order_relaxed);
    for (uint32_t n = 0; n < kDiscardRoom; ++n) {
        std::atomic<HANDLE> &place = g_discarded[(first + n) % kDiscardRoom];
        HANDLE none = nullptr;
        if (place.load(std::memory_order_relaxed) == nullptr &&
            place.compare_exchange_strong(none, handle, std::memory_order_acq_rel))
            return true;
    }
    return false;
}

}  // namespace

void DiscardHandle(HANDLE handle)
{
    if (handle == nullptr)
        return;
    // Every place taken: the closer falls behind, and the call waits for
    // it a while. Without a closer (outside Pelmora_Init and
    // Pelmora_Uninit, where calls give few handles up), or one that does
    // not catch up, the handle is closed here after all.
    for (DWORD waited = 0; !Place(handle); ++waited) {
        if (g_wake == nullptr || g_order.load(std::memory_order_acquire) != kRun ||
            waited >= kRoomWaitMs) {
            CloseHandle(handle);
            return;
        }
        SetEvent(g_wake);
        Sleep(1);
    }
    if (g_wake != nullptr)
        SetEvent(g_wake);
}

void CloseDiscarded()
{
    for (std::atomic<HANDLE> &place : g_discarded)
        if (place.load(std::memory_order_relaxed) != nullptr)
            if (HANDLE handle = place.exchange(nullptr, std::memory_order_acq_rel))
                CloseHandle(handle);
}

void StartCloser()
{
    if (g_wake == nullptr)
        return;
    if (g_closer != nullptr) {
        if (WaitForSingleObject(g_closer, 0) != WAIT_OBJECT_0) {
            // It runs on (a closer that did not end in time was told to
            // stop, and may still see this).
            g_order.store(kRun, std::memory_order_release);
            SetEvent(g_wake);
            return;
        }
        CloseHandle(g_closer);
        g_closer = nullptr;
    }
    g_order.store(kRun, std::memory_order_release);
    // Small: it calls nothing but CloseHandle and a wait.
    g_closer = CreateThread(nullptr, 64 * 1024, CloserMain, nullptr,
                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
}

void StopCloser()
{
    if (g_closer != nullptr) {
        g_order.store(kStop, std::memory_order_release);
        SetEvent(g_wake);
        if (WaitForSingleObject(g_closer, kCloserEndMs) == WAIT_OBJECT_0) {
            CloseHandle(g_closer);
            g_closer = nullptr;
        }
    }
    CloseDiscarded();
}

void DetachCloser()
{
    if (g_closer != nullptr) {
        // Under the loader's lock, which a thread that ends needs: the
        // closer is parked in a wait of its own, holding nothing, and ended
        // there. One told to stop before may be waiting for that lock.
        if (WaitForSingleObject(g_closer, 0) != WAIT_OBJECT_0) {
            if (g_order.load(std::memory_order_acquire) == kRun) {
                g_parked.store(false, std::memory_order_relaxed);
                g_order.store(kPark, std::memory_order_release);
                SetEvent(g_wake);
                for (DWORD waited = 0; waited < kCloserEndMs && !g_parked.load(std::memory_order_acquire);
                     ++waited)
                    Sleep(1);
            }
            TerminateThread(g_closer, 0);
            WaitForSingleObject(g_closer, kCloserEndMs);
        }
        CloseHandle(g_closer);
        g_closer = nullptr;
    }
    g_order.store(kStop, std::memory_order_relaxed);
    CloseDiscarded();
    if (g_wake != nullptr)
        CloseHandle(g_wake);
    g_wake = nullptr;
}

}  // namespace bridge
}  // namespace pelmora
