// The trace file, shared by every process and thread that traces to it.
//
// Lines are written into a mapping of the file itself: a call reserves the
// bytes of its line by one atomic add on the next-write offset, which lives
// in a small named shared memory that every process tracing to the same
// file maps, and copies the line there. Nothing is written to the file per
// call, no lock of another process is taken on the way, and the lines of a
// process that dies stay in the file (the pages belong to the file, not to
// the process).
//
// The file grows by whole chunks of zero bytes, written for real so that a
// full disk fails the growth and never faults a write through the mapping;
// the last process to close the file cuts it back to its last line. While
// processes trace, a reader therefore sees zero bytes after the last line,
// and where a process died in the middle of a line, that line's bytes as
// far as they were written (zero bytes up to its CR LF). A new process
// tracing to a file left so starts after its last line.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelmora {

// The file grows, and is mapped, in chunks of this many bytes.
inline constexpr std::uint32_t kTraceChunkBytes = 1u << 20;

// Opens (or creates) the file and joins the processes tracing to it. False
// when it cannot be opened, joined or written; `why` then names the step
// and `error` the system error. The path must stay while the file is open.
bool OpenTraceFile(const char *path, const char *&why, unsigned long &error);

// Appends one line, its bytes ending in CR LF, at most 1024 of them. Lines
// of all threads and processes land whole, each thread's in its order. A
// line that cannot be placed (the disk full, the file closed) is dropped;
// the first such failure is reported through Complain.
void AppendTraceLine(const char *line, std::size_t length);

// Leaves the file; the last process to leave cuts off the zero bytes after
// the last line. Waits for lines being written by other threads.
void CloseTraceFile();

// As CloseTraceFile at process exit: the other threads are gone, maybe in
// the middle of a line or holding the map lock, so nothing is waited for.
void CloseTraceFileAtExit();

bool TraceFileOpen();

// Says once per file, through the debugger output, why lines are lost.
void ComplainOnce(const char *what, unsigned long error);

}  // namespace pelmora
