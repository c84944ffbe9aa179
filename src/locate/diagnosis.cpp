/*
 * Runs the registry search once and records each stage's outcome in its own field, so that a
 * failed search still reaches the release of the registry library.
 */
#include "diagnosis.h"

#include "provider_table.h"
#include "registry_api.h"
#include "status.h"
#include "unique_module.h"

namespace pelmora {

DesktopDiagnosis DiagnoseDesktopSearch(const SearchObserver &observer)
{
    DesktopDiagnosis diagnosis;
    diagnosis.registryBound = BindRegistryApi();
    if (diagnosis.registryBound != StatusOk)
        return diagnosis;
    {
        UniqueModule provider;
        diagnosis.searchStatus = LoadProviderFromRegistry(provider.put(), &observer);
        if (provider) {
            // A provider with every export leaves missingExport null.
            ProviderEntryPoints entries{};
            // The status can be dropped because missingExport already tells whether the binding
            // succeeded.
            static_cast<void>(
                BindProviderEntryPoints(provider.get(), entries, &diagnosis.missingExport));
        }
    }
    ReleaseRegistryApi();
    return diagnosis;
}

}  // namespace pelmora
