// The provider table: the loaded provider's module handle and its fourteen
// bound entry points. The access operations read it without a lock, so it
// is published whole: Pelmora_Init binds the entry points into a local
// table, copies them here while the module handle is still null, and only
// then stores the handle with release ordering. An access operation that
// loads a non-null handle with acquire ordering therefore sees every entry
// point bound; one that loads null reports an unbound library.
#pragma once

#include <windows.h>

#include <atomic>
#include <tuple>

#include "bind_exports.h"
#include "contract.h"

namespace pelmora {

// One member per export, named and typed as the contract lists it.
struct ProviderEntryPoints {
#define PELMORA_PROVIDER_MEMBER(name, result, parameters) name##Fn name;
    PELMORA_PROVIDER_EXPORTS(PELMORA_PROVIDER_MEMBER)
#undef PELMORA_PROVIDER_MEMBER
};

// The fourteen exports in binding order.
#define PELMORA_PROVIDER_SLOT(name, result, parameters) \
    , std::make_tuple(PELMORA_EXPORT_SLOT(ProviderEntryPoints, name))
inline constexpr auto kProviderExports =
    std::tuple_cat(std::tuple<>() PELMORA_PROVIDER_EXPORTS(PELMORA_PROVIDER_SLOT));
#undef PELMORA_PROVIDER_SLOT
static_assert(std::tuple_size_v<decltype(kProviderExports)> == 14,
              "the provider has fourteen exports");
static_assert(sizeof(ProviderEntryPoints) == 14 * sizeof(void (*)()),
              "every entry point is listed for binding");

struct ProviderTable {
    // Null while unbound. Written only under the library lock; read by the
    // access operations without it.
    std::atomic<HMODULE> module{nullptr};
    // Meaningful only while module is non-null; written only while it is
    // null.
    ProviderEntryPoints entry{};
};
static_assert(std::atomic<HMODULE>::is_always_lock_free, "the handle is one aligned word");

extern ProviderTable g_providerTable;

// The access operations' test for a bound table: inline, one load and one
// compare (acquire costs nothing more than a plain load on x86).
inline bool ProviderTableBound()
{
    return g_providerTable.module.load(std::memory_order_acquire) != nullptr;
}

// Looks up the fourteen exports of the module in binding order into a local
// table. At the first one missing it stops, sets *missing (when given) to
// its name and returns StatusEntryPointMissing; otherwise StatusOk. Frees
// nothing: the caller owns the module.
[[nodiscard]] int BindProviderEntryPoints(HMODULE module, ProviderEntryPoints &entries,
                                          const char **missing = nullptr);

// Makes a complete table visible: the entry points first, then the handle,
// with release ordering. Only under the library lock, while unbound.
void PublishProviderTable(HMODULE module, const ProviderEntryPoints &entries);

// Unbinds the table and hands back the module it held (null when unbound).
// Only under the library lock.
[[nodiscard]] HMODULE UnpublishProviderTable();

}  // namespace pelmora
