// The trace file, shared by every process and thread that traces to it.
//
// A call's record (trace_record.h), or a rare line of text, goes into a
// ring of the calling thread's own: 512 KiB in a side file beside the trace
// file (its name and ".rings", hidden), mapped by the process. Placing an
// entry is a copy and one store that publishes it; no lock, no file write,
// no cache line shared with another thread, no formatting. The rings belong
// to the side file, not to the process, so the calls of a process that
// dies stay there.
//
// A library thread (the flusher) makes the lines of the process's rings'
// records and writes them, whole, to the end of the trace file every few
// milliseconds, and at once when a ring passes half full, with ordinary
// writes under a named mutex that every process tracing to the file
// shares. The trace file therefore only ever holds whole lines: no padding,
// no zero byte. A thread whose ring is full waits for the flusher, or,
// while other rings have lines too, makes its own ring's lines and writes
// them itself; no call is dropped while the file can be written.
//
// Rings whose process is gone are flushed by the next process to open the
// file, by any live process's flusher within about half a second, and by
// FlushLeftTraceLines (the tool's reader). A flush records where in the
// trace file it will end before it writes, so that one cut short by a dying
// flusher is cut back and done again: no line lost, none twice.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelmora {

// Bytes of one thread's ring.
inline constexpr std::uint32_t kTraceRingBytes = 512u * 1024;

// The side file of a trace file: its name and this suffix.
inline constexpr char kTraceRingsSuffix[] = ".rings";

// Opens (or creates) the file and joins the processes tracing to it. False
// when it cannot be opened, joined or written; `why` then names the step
// and `error` the system error. The path must stay while the file is open.
bool OpenTraceFile(const char *path, const char *&why, unsigned long &error);

// Appends one line, its bytes ending in CR LF, at most 1024 of them. Lines
// of all threads and processes land whole, each thread's in its order. A
// line that cannot be placed (the file closed, or it cannot be written) is
// dropped; the first such failure is reported through ComplainOnce.
void AppendTraceLine(const char *line, std::size_t length);

// Appends the line of a call, as AppendTraceLine: the record with `name`
// (null for a call by number; at most 64 bytes of it are read, and one
// more). Fills in the record's mark, thread, name length and name flag.
// Makes no text and calls nothing of the C run-time, unless the thread has
// no ring.
struct TraceRecord;
void AppendTraceRecord(TraceRecord &record, const char *name);

// The thread id this thread's lines show until set again; 0: its own.
void SetTraceFileThreadId(std::uint32_t id);
std::uint32_t TraceFileThreadId();

// Writes every line placed so far in this process to the file before it
// returns.
void FlushTraceFile();

// Leaves the file: waits for lines being placed by other threads, writes
// every line of the process, and frees its rings (the last process to leave
// deletes the side file).
void CloseTraceFile();

// As CloseTraceFile at process exit: the other threads are gone, maybe in
// the middle of a line or holding a lock, so they are waited for only
// briefly.
void CloseTraceFileAtExit();

bool TraceFileOpen();

// Frees what the process keeps of its tracing threads, when the module is
// unloaded: no thread may trace through it any more. Nothing while a trace
// file is open.
void ForgetTraceThreads();

// Says once per file, through the debugger output, why lines are lost.
void ComplainOnce(const char *what, unsigned long error);

// For a reader of a trace file: writes the lines that processes which are
// gone left in their rings, and deletes the side file when no process
// traces to the file. False when the file cannot be opened. Not while this
// module has a trace file open.
bool FlushLeftTraceLines(const char *path);

// Appends one whole line (ending in CR LF) to the trace file at `path` from
// a module that does not trace to it itself, under the same mutex as the
// tracing processes. False when it cannot be written. Not while this module
// has a trace file open.
bool AppendTraceLineTo(const char *path, const char *line, std::size_t length);

}  // namespace pelmora
