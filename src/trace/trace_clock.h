// The local time of a trace line, to the millisecond, at the cost of a
// processor time-stamp read: the text of the current second is kept, with
// the time-stamp count where it began, and only the milliseconds are
// worked out per line. Once a second, or when the count jumps, the clock is
// read again and its rate measured anew.
#pragma once

namespace pelmora {

// "2026-12-22T18:59:04.177": 23 bytes, no terminator.
inline constexpr int kTraceTimeBytes = 23;

// Reads the clock; the first time in a process also measures the
// time-stamp rate, which takes about a millisecond. Only under the library
// lock, before lines are written.
void StartTraceClock();

// Writes the time at `out`; returns out + kTraceTimeBytes.
char *WriteTraceTime(char *out);

}  // namespace pelmora
