#include "trace_clock.h"

#include <windows.h>

#include <x86intrin.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace pelmora {
namespace {

// The second being written, from where the time-stamp count says it is.
// Read without a lock: the sequence is odd while the anchor changes, and a
// reader that sees it change meanwhile reads the clock instead.
struct Anchor {
    std::uint64_t count;     // the time-stamp count at the anchor's millisecond
    std::uint32_t ms;        // that millisecond within the second
    std::uint32_t scale;     // milliseconds = counts * scale >> 40
    char second[20];         // "2026-12-22T18:59:04."
};
volatile LONG g_sequence;
Anchor g_anchor;
volatile LONG g_anchoring;
// The clock and count of the anchor the rate was last measured from.
std::uint64_t g_rateTime;
std::uint64_t g_rateCount;
double g_countsPerMs = 1e6;

using PreciseTimeFn = VOID(WINAPI *)(LPFILETIME);
PreciseTimeFn g_preciseTime;

void Barrier() { std::atomic_signal_fence(std::memory_order_seq_cst); }

std::uint64_t Now()
{
    FILETIME now;
    (g_preciseTime != nullptr ? g_preciseTime : GetSystemTimeAsFileTime)(&now);
    return (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
}

void Two(char *out, unsigned value)
{
    out[0] = static_cast<char>('0' + value / 10 % 10);
    out[1] = static_cast<char>('0' + value % 10);
}

// The local time of a UTC file time, its text up to the second, and the
// 100 ns units within the millisecond.
unsigned LocalSecond(std::uint64_t utc, char second[20], unsigned &within)
{
    FILETIME universal{static_cast<DWORD>(utc), static_cast<DWORD>(utc >> 32)}, local;
    SYSTEMTIME t{};
    if (!FileTimeToLocalFileTime(&universal, &local))
        local = universal;
    FileTimeToSystemTime(&local, &t);
    Two(second, t.wYear / 100);
    Two(second + 2, t.wYear);
    second[4] = '-';
    Two(second + 5, t.wMonth);
    second[7] = '-';
    Two(second + 8, t.wDay);
    second[10] = 'T';
    Two(second + 11, t.wHour);
    second[13] = ':';
    Two(second + 14, t.wMinute);
    second[16] = ':';
    Two(second + 17, t.wSecond);
    second[19] = '.';
    // The file time modulo 10000, in 32-bit steps (2^32 % 10000 is 7296).
    within = (local.dwHighDateTime % 10000u * 7296u + local.dwLowDateTime % 10000u) % 10000u;
    return t.wMilliseconds;
}

// A new anchor at (utc, count); the rate is measured again once the last
// measurement is a tenth of a second old. One thread at a time.
void Reanchor(std::uint64_t utc, std::uint64_t count)
{
    if (utc > g_rateTime + 1000000 && count > g_rateCount) {
        g_countsPerMs = static_cast<double>(count - g_rateCount) * 10000.0 /
                        static_cast<double>(utc - g_rateTime);
        g_rateTime = utc;
        g_rateCount = count;
    }
    Anchor anchor;
    unsigned within;
    anchor.ms = LocalSecond(utc, anchor.second, within);
    anchor.count = count - static_cast<std::uint64_t>(within * g_countsPerMs / 10000.0);
    anchor.scale = static_cast<std::uint32_t>(1099511627776.0 / g_countsPerMs);
    InterlockedIncrement(&g_sequence);
    Barrier();
    g_anchor = anchor;
    Barrier();
    InterlockedIncrement(&g_sequence);
}

char *Milliseconds(char *out, unsigned ms)
{
    out[0] = static_cast<char>('0' + ms / 100);
    Two(out + 1, ms);
    return out + 3;
}

}  // namespace

void StartTraceClock()
{
    // The first rate is measured over a millisecond of the clock, once a
    // process; later traces go on measuring from the anchors.
    if (g_rateTime != 0) {
        if (InterlockedCompareExchange(&g_anchoring, 1, 0) == 0) {
            Reanchor(Now(), __rdtsc());
            InterlockedExchange(&g_anchoring, 0);
        }
        return;
    }
    g_preciseTime = reinterpret_cast<PreciseTimeFn>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
    const std::uint64_t startTime = Now(), startCount = __rdtsc();
    std::uint64_t time = startTime, count = startCount;
    for (int spins = 0; time < startTime + 10000 && spins < 100000000; ++spins) {
        time = Now();
        count = __rdtsc();
    }
    if (time > startTime && count > startCount)
        g_countsPerMs = static_cast<double>(count - startCount) * 10000.0 /
                        static_cast<double>(time - startTime);
    g_rateTime = startTime;
    g_rateCount = startCount;
    Reanchor(time, count);
}

char *WriteTraceTime(char *out)
{
    const LONG sequence = g_sequence;
    Barrier();
    if ((sequence & 1) == 0) {
        const std::uint64_t count = g_anchor.count;
        const std::uint32_t anchorMs = g_anchor.ms, scale = g_anchor.scale;
        std::memcpy(out, g_anchor.second, sizeof g_anchor.second);
        Barrier();
        const std::uint64_t counts = __rdtsc() - count;
        if (g_sequence == sequence && (counts >> 32) == 0) {
            const std::uint32_t ms =
                anchorMs + static_cast<std::uint32_t>(
                               (static_cast<std::uint64_t>(static_cast<std::uint32_t>(counts)) *
                                scale) >> 40);
            if (ms < 1000)
                return Milliseconds(out + sizeof g_anchor.second, ms);
        }
    }
    // A new second, or the count jumped: the clock itself, and a new anchor
    // unless another thread is making one.
    const std::uint64_t utc = Now(), count = __rdtsc();
    if (InterlockedCompareExchange(&g_anchoring, 1, 0) == 0) {
        Reanchor(utc, count);
        InterlockedExchange(&g_anchoring, 0);
    }
    unsigned within;
    unsigned ms = LocalSecond(utc, out, within);
    return Milliseconds(out + 20, ms);
}

}  // namespace pelmora
