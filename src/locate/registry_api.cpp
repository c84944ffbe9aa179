#include "registry_api.h"

#include "status.h"

namespace pelmora {

RegistryApi g_registryApi;

int BindRegistryApi()
{
    // Still loaded from an earlier attempt whose search failed: that binding
    // succeeded and its slots are filled, and taking a second reference
    // would leave one behind after Pelmora_Uninit's one free.
    if (g_registryApi.module != nullptr)
        return StatusOk;

    UniqueModule library(g_systemApi.LoadLibraryA(kRegistryLibraryName));
    if (!library)
        return StatusLoadLibraryFailed;
    if (!BindExports(library.get(), kRegistryExports, g_registryApi.functions))
        return StatusEntryPointMissing;
    g_registryApi.module = library.release();
    return StatusOk;
}

void ReleaseRegistryApi()
{
    // A library that does not free cleanly is forgotten all the same.
    if (g_registryApi.module != nullptr)
        g_systemApi.FreeLibrary(g_registryApi.module);
    g_registryApi.module = nullptr;
}

}  // namespace pelmora
