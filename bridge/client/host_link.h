// One started helper and what the client holds of it, and how it starts.
#pragma once

#include <windows.h>

#include <atomic>

#include "protocol.h"
#include "slots.h"

namespace pelmora {
namespace bridge {

struct Link {
    Shared *shared;
    HANDLE section;
    HANDLE host;        // the helper's process
    HANDLE job;         // ends the helper when this process ends
    HANDLE startEvent;  // asks the helper to serve the slots marked wanted
    HANDLE events[2 * kSlotCount];  // per slot: request, reply
    std::atomic<bool> dead;
    std::atomic<bool> broken;  // ended by the client for what it did; told once
    // Slots marked wanted in this link; each is written by the thread that
    // holds the slot.
    bool started[kSlotCount];
    // Per waiting cell, an auto-reset event, made by the cell's first waiter
    // in this link; closed with the link, which no waiter or waker uses by
    // then.
    std::atomic<HANDLE> cellEvents[kWaitCells];
    Link *retired;   // the next link kept until no call can be inside it
    wchar_t *path;   // the helper's, in a heap block
    // The trace file PELMORA_TRACE named when the helper started, where a
    // fault of this link is told; empty: none.
    char traceFile[MAX_PATH];
};

// Creates the section and the events, none of them inheritable, and starts
// the helper beside `module`, which takes what it needs from this process
// itself; a job ends the helper when this process ends. Null, with the
// reason told, on failure.
Link *StartHost(HMODULE module);
// Closes every handle of the link and frees it.
void CloseLink(Link *link);

// Tells the debugger output, and the trace file when the trace is on, why
// the helper did not start: "<helper's path>: <why>", in a line of
// Pelmora_Init with status -1002.
void ReportStartFailure(const wchar_t *path, const char *why);
// The same for a helper that a call (named by its exported function) found
// broken: it answered what no call can, or nothing in time; told in the
// link's trace file.
void ReportHelperFault(const char *function, const Link &link, const char *why);

// Appends "<time> tid=<this thread> <text>" as a line to the trace file.
void TraceLineTo(const char *file, const char *text);

}  // namespace bridge
}  // namespace pelmora
