#include "trace_clock.h"

#include <windows.h>

#include <x86intrin.h>

#include <atomic>
#include <cstring>

namespace pelmora {
namespace {

// The latest reading. Read without a lock: the sequence is odd while the
// reading changes, and a reader that sees it change meanwhile reads again.
volatile LONG g_sequence;
TraceClock g_clock;
// The reading the rate was last measured from.
std::uint64_t g_rateTime;
std::uint64_t g_rateCount;

using PreciseTimeFn = VOID(WINAPI *)(LPFILETIME);
PreciseTimeFn g_preciseTime;

void Barrier() { std::atomic_signal_fence(std::memory_order_seq_cst); }

std::uint64_t Now()
{
    FILETIME now;
    (g_preciseTime != nullptr ? g_preciseTime : GetSystemTimeAsFileTime)(&now);
    return (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
}

void Publish(const TraceClock &clock)
{
    InterlockedIncrement(&g_sequence);
    Barrier();
    g_clock = clock;
    Barrier();
    InterlockedIncrement(&g_sequence);
}

// A reading at (utc, count); the rate is measured again once the last
// measurement is a second old. A rate that disagrees with the last by more
// than a hundredth is a clock that was set meanwhile: it is measured again
// from here instead.
void Read(std::uint64_t utc, std::uint64_t count)
{
    TraceClock clock = g_clock;
    if (utc >= g_rateTime + 10000000 && count > g_rateCount) {
        const double rate = static_cast<double>(count - g_rateCount) * 1e7 /
                            static_cast<double>(utc - g_rateTime);
        const double last = static_cast<double>(clock.countsPerSecond);
        if (rate > last * 0.99 && rate < last * 1.01)
            clock.countsPerSecond = static_cast<std::uint64_t>(rate);
        g_rateTime = utc;
        g_rateCount = count;
    } else if (utc < g_rateTime || count < g_rateCount) {
        g_rateTime = utc;
        g_rateCount = count;
    }
    clock.utc = utc;
    clock.count = count;
    Publish(clock);
}

void Two(char *out, unsigned value)
{
    out[0] = static_cast<char>('0' + value / 10 % 10);
    out[1] = static_cast<char>('0' + value % 10);
}

char *Milliseconds(char *out, unsigned ms)
{
    out[0] = static_cast<char>('0' + ms / 100 % 10);
    Two(out + 1, ms);
    return out + 3;
}

}  // namespace

void StartTraceClock()
{
    // The first rate is measured over a millisecond of the clock, once a
    // process; later traces go on measuring from the readings.
    if (g_clock.countsPerSecond != 0) {
        Read(Now(), __rdtsc());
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
    double rate = 1e9;
    if (time > startTime && count > startCount)
        rate = static_cast<double>(count - startCount) * 1e7 / static_cast<double>(time - startTime);
    g_rateTime = startTime;
    g_rateCount = startCount;
    Publish(TraceClock{time, count, static_cast<std::uint64_t>(rate)});
}

void UpdateTraceClock()
{
    if (g_clock.countsPerSecond != 0)
        Read(Now(), __rdtsc());
}

TraceClock CurrentTraceClock()
{
    // A writer ended in the middle of its change (at process exit) leaves
    // the sequence odd: after a while, the reading as it is.
    TraceClock clock{};
    for (int tries = 0; tries < 1000; ++tries) {
        const LONG sequence = g_sequence;
        Barrier();
        clock = g_clock;
        Barrier();
        if ((sequence & 1) == 0 && g_sequence == sequence)
            break;
        Sleep(0);
    }
    return clock;
}

char *TraceTimeText::Write(char *out, std::uint64_t count, const TraceClock &clock)
{
    std::uint64_t utc;
    if (clock.countsPerSecond == 0 || clock.utc == 0) {
        utc = Now();
    } else {
        // Counts before the reading (a line made before the flusher's last
        // reading) are as exact as those after it.
        const auto counts = static_cast<std::int64_t>(count - clock.count);
        double units =
            static_cast<double>(counts) * 1e7 / static_cast<double>(clock.countsPerSecond);
        // A clock read from a side file is not trusted: no conversion out
        // of range (4e18 units is over 12,000 years).
        if (units > 4e18 || units < -4e18)
            units = 0;
        utc = clock.utc + static_cast<std::uint64_t>(static_cast<std::int64_t>(units));
    }
    if (utc < secondFrom_ || utc >= secondTo_) {
        // A new second: its local time as text, and where it begins in UTC.
        FILETIME universal{static_cast<DWORD>(utc), static_cast<DWORD>(utc >> 32)}, local;
        SYSTEMTIME t{};
        if (!FileTimeToLocalFileTime(&universal, &local))
            local = universal;
        FileTimeToSystemTime(&local, &t);
        Two(second_, t.wYear / 100);
        Two(second_ + 2, t.wYear);
        second_[4] = '-';
        Two(second_ + 5, t.wMonth);
        second_[7] = '-';
        Two(second_ + 8, t.wDay);
        second_[10] = 'T';
        Two(second_ + 11, t.wHour);
        second_[13] = ':';
        Two(second_ + 14, t.wMinute);
        second_[16] = ':';
        Two(second_ + 17, t.wSecond);
        second_[19] = '.';
        // The 100 ns units into the second: the milliseconds, and the file
        // time modulo 10000 in 32-bit steps (2^32 % 10000 is 7296), with no
        // 64-bit division, which would need the GCC run-time's.
        const std::uint32_t within =
            t.wMilliseconds * 10000u +
            (local.dwHighDateTime % 10000u * 7296u + local.dwLowDateTime % 10000u) % 10000u;
        secondFrom_ = utc - within;
        secondTo_ = secondFrom_ + 10000000;
    }
    std::memcpy(out, second_, sizeof second_);
    return Milliseconds(out + sizeof second_, static_cast<std::uint32_t>(utc - secondFrom_) / 10000u);
}

char *WriteTraceTime(char *out)
{
    TraceTimeText text;
    return text.Write(out, __rdtsc(), CurrentTraceClock());
}

}  // namespace pelmora
