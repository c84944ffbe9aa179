// The call trace: when the environment variable PELMORA_TRACE names a file,
// Pelmora_Init publishes a provider table of tracing entry points, which
// call the provider's own and append one line for each call. The access
// operations do not change: with the trace off the table holds the
// provider's entry points and nothing here runs.
#pragma once

#include <windows.h>

#include <cstdint>

#include "provider_table.h"
#include "search.h"
#include "setting.h"

namespace pelmora {

inline constexpr char kTraceVariable[] = "PELMORA_TRACE";

// What one Pelmora_Init did, for its trace line.
struct InitReport {
    SettingChoice choice{};
    char installation[256] = {};     // the subkey whose provider loaded
    char providerPath[kPathValueBytes + 16] = {};
    const char *missingExport = nullptr;
};

// Reads PELMORA_TRACE and opens its file, shared with every process that
// traces to it, closing any trace of an earlier attempt. Unset or empty: no trace. A file that cannot be
// opened leaves the trace off and says why once, through the debugger
// output. Only under the library lock.
void OpenTrace();

// Appends Uninit's line after every earlier line of the process and closes
// the trace; the lines are in the file when it returns. Only under the
// library lock.
void CloseTrace();

// Leaves the trace file at process detach, without a line: the process's
// lines are written and its rings freed. When the process ends, its other
// threads are gone already, maybe in the middle of a line: they are waited
// for only briefly then.
void CloseTraceAtExit(bool processEnding);

// True while a trace file is open.
bool TraceOn();

// An observer of the desktop search that notes the installation used in
// the report; one with a null step while the trace is off. The caller keeps
// it for the search.
SearchObserver TraceSearchObserver(InitReport &report);

// Tracing entry points that call the provider's and log each call.
ProviderEntryPoints TracedEntryPoints(const ProviderEntryPoints &provider);

// Lines for Pelmora_Init (with what it did) and for an Init that found the
// provider bound already.
void TraceInit(int status, const InitReport &report);
void TraceInitAlreadyBound();

// The thread id this thread's trace lines name until set again; 0: its own.
void SetTraceThreadId(std::uint32_t id);

}  // namespace pelmora
