// The desktop search of Pelmora_Init run once for a diagnostic tool, with an
// observer that is told every step: the same code as the library's own
// search, done by nothing else a second way. The tool's `locate` is the
// client; it calls this and ChooseSetting, and nothing below them.
#pragma once

#include "search.h"
#include "setting.h"

namespace pelmora {

struct DesktopDiagnosis {
    // BindRegistryApi's status: unless StatusOk nothing else ran.
    int registryBound = 0;
    // LoadProviderFromRegistry's status.
    int searchStatus = 0;
    // The first of the fourteen exports that the loaded provider lacks;
    // null when it has them all, or when no provider loaded.
    const char *missingExport = nullptr;
};

// Binds the registry library, runs the search with the observer, binds the
// exports of the provider it loaded into a table of its own, then frees the
// provider and releases the registry library again. Publishes nothing and
// leaves no library loaded. Not for use inside the DLL, whose Pelmora_Init
// owns the registry library between its Init and Uninit.
[[nodiscard]] DesktopDiagnosis DiagnoseDesktopSearch(const SearchObserver &observer);

}  // namespace pelmora
