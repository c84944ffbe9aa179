// Library entry, initialisation and shutdown: the top of the library, which
// chooses the setting and calls the layers below.
//
// Every piece of process state the library keeps, who writes it and under
// which lock; nothing else outlives a call.
//   LibraryLock, g_libraryLockCreated (here)
//       DllMain's process attach and detach, under the loader's lock.
//   g_providerTable (table)
//       Pelmora_Init publishes it and Pelmora_Uninit unpublishes it, under
//       LibraryLock; the access operations read it without a lock, the
//       entry points only after an acquire load of a non-null module.
//   g_registryApi (locate)
//       BindRegistryApi in Pelmora_Init and ReleaseRegistryApi in
//       Pelmora_Uninit, under LibraryLock; the search reads it under the
//       same hold.
//   g_systemApi, g_runtimeApi (system)
//       The seams: constant but for tests, which swap them while no other
//       thread runs library code.
//   the trace's file name and the provider entry points it calls (trace)
//       OpenTrace and TracedEntryPoints under LibraryLock; the tracing entry
//       points read them without it while the table is bound.
//   the trace file's handles, its side file's views, its clock (trace)
//       Opened and closed under LibraryLock (closed also at process detach,
//       without it); a tracing entry point copies its line into its own
//       thread's ring, marked busy meanwhile so that closing waits for it;
//       rings are claimed and written to the file under the trace's named
//       mutex and its own locks, which the trace's flushing thread takes
//       too; the clock's anchor changes under a sequence count that readers
//       check.
// The trace's search observer and the InitReport it fills are locals of the
// Pelmora_Init that uses them.
#include <windows.h>

#include "contract.h"
#include "library_lock.h"
#include "provider_table.h"
#include "registry_api.h"
#include "search.h"
#include "setting.h"
#include "status.h"
#include "trace.h"
#include "unique_module.h"

namespace pelmora {

CRITICAL_SECTION LibraryLock;

namespace {

bool g_libraryLockCreated;

// Loads the provider for the setting, binds its fourteen entry points into a
// local table and publishes the table whole: the provider's own entry
// points, or tracing ones in front of them when the trace is on. A provider
// that lacks an export is freed again when its owner goes, still under the
// lock.
int LoadAndBindProvider(InitReport &report)
{
    UniqueModule provider;
    int status;
    report.choice = ChooseSetting();
    if (report.choice.setting == Setting::PharLap) {
        // The bare name lets the target's library search find it.
        provider.reset(g_systemApi.LoadLibraryA(PELMORA_PROVIDER_FILE_NAME));
        status = provider ? StatusOk : StatusLoadLibraryFailed;
    } else {
        status = BindRegistryApi();
        const SearchObserver observer = TraceSearchObserver(report);
        if (status >= 0)
            status = LoadProviderFromRegistry(provider.put(),
                                              observer.step != nullptr ? &observer : nullptr);
    }

    ProviderEntryPoints entries{};
    if (status >= 0)
        status = BindProviderEntryPoints(provider.get(), entries, &report.missingExport);
    if (status >= 0)
        PublishProviderTable(provider.release(), TraceOn() ? TracedEntryPoints(entries) : entries);
    return status;
}

}  // namespace

bool LibraryLockCreated() { return g_libraryLockCreated; }

}  // namespace pelmora

using namespace pelmora;

// The lock lives from process attach to process detach. Detach releases no
// library (it only leaves the trace file): only Pelmora_Uninit unloads the provider and the registry
// library, and the loader may already have unloaded them at process exit.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD fdwReason, LPVOID lpReserved)
{
    switch (fdwReason) {
    case DLL_PROCESS_ATTACH:
        InitializeCriticalSection(&LibraryLock);
        g_libraryLockCreated = true;
        break;
    case DLL_PROCESS_DETACH:
        // A program that ends without Pelmora_Uninit leaves its trace file
        // too, so that its last lines are written and its rings freed.
        CloseTraceAtExit(lpReserved != nullptr);
        if (g_libraryLockCreated) {
            DeleteCriticalSection(&LibraryLock);
            g_libraryLockCreated = false;
        }
        break;
    default:
        break;
    }
    return TRUE;
}

int PELMORA_CALL Pelmora_Init(void)
{
    LibraryLockGuard lock;
    if (ProviderTableBound()) {
        TraceInitAlreadyBound();
        return StatusOk;
    }
    OpenTrace();
    InitReport report;
    int status = LoadAndBindProvider(report);
    TraceInit(status, report);
    return status;
}

int PELMORA_CALL Pelmora_Uninit(void)
{
    LibraryLockGuard lock;
    // A library that does not free cleanly is forgotten all the same.
    if (HMODULE provider = UnpublishProviderTable())
        g_systemApi.FreeLibrary(provider);
    ReleaseRegistryApi();
    CloseTrace();
    return StatusOk;
}
