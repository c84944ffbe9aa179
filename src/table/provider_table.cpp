/*
 * Binds exports into a caller's table, publishes a copy to lock-free readers and withdraws it
 * through the module handle alone.
 */
#include "provider_table.h"

#include "status.h"

namespace pelmora {

ProviderTable g_providerTable;

int BindProviderEntryPoints(HMODULE module, ProviderEntryPoints &entries, const char **missing)
{
    // On failure, the entries before the missing one are already overwritten.
    return BindExports(module, kProviderExports, entries, missing) ? StatusOk
                                                                   : StatusEntryPointMissing;
}

void PublishProviderTable(HMODULE module, const ProviderEntryPoints &entries)
{
    g_providerTable.entry = entries;
    g_providerTable.module.store(module, std::memory_order_release);
}

HMODULE UnpublishProviderTable()
{
    // A second call gets null; the entry pointers stay behind, stale.
    return g_providerTable.module.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace pelmora
