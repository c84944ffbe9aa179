// The local time of a trace line, to the millisecond. A traced call reads
// only the processor's time-stamp counter; its time is worked out later,
// off the calling thread, from a clock reading taken with the count beside
// it and the count's rate. The flusher takes a new reading every round
// (every few milliseconds), and measures the rate anew from readings a
// second or more apart.
#pragma once

#include <x86intrin.h>

#include <cstdint>

namespace pelmora {

// "2026-12-22T18:59:04.177": 23 bytes, no terminator.
inline constexpr int kTraceTimeBytes = 23;

// A clock reading, the time-stamp count read with it and the count's rate:
// the time of any count near it. The side file keeps one for each ring (the
// same size and place in 32- and 64-bit code).
struct TraceClock {
    std::uint64_t utc;              // a UTC file time, in 100 ns; 0: none
    std::uint64_t count;            // the time-stamp count at utc
    std::uint64_t countsPerSecond;  // 0: none
};
static_assert(sizeof(TraceClock) == 24);

// Reads the clock; the first time in a process also measures the
// time-stamp rate, which takes about a millisecond. Only under the library
// lock, before lines are written.
void StartTraceClock();

// Reads the clock again (one thread at a time: the flusher).
void UpdateTraceClock();

// The latest reading, or all zero before the first.
TraceClock CurrentTraceClock();

// The time-stamp count now.
inline std::uint64_t TraceCount() { return __rdtsc(); }

// Writes the local time of time-stamp counts as text, keeping the text of
// the second last written: a line in the same second costs a
// multiplication. One thread at a time for each.
class TraceTimeText {
public:
    // Writes the time of `count` at `out`; returns out + kTraceTimeBytes. A
    // clock without a rate gives the time now.
    char *Write(char *out, std::uint64_t count, const TraceClock &clock);

private:
    std::uint64_t secondFrom_ = 1;  // the UTC span [from, to) of second_
    std::uint64_t secondTo_ = 0;
    char second_[20] = {};  // "2026-12-22T18:59:04."
};

// Writes the time now at `out`; returns out + kTraceTimeBytes.
char *WriteTraceTime(char *out);

}  // namespace pelmora
