// "advapi32.dll", loaded at run time on a desktop system (the DLL has no
// load-time import of it), and the five registry functions of the
// installation search. Only the search calls them, and only after a
// BindRegistryApi that succeeded in the same Pelmora_Init.
#pragma once

#include <windows.h>

#include <tuple>

#include "bind_exports.h"
#include "unique_module.h"

namespace pelmora {

struct RegistryFunctions {
    LSTATUS(WINAPI *RegOpenKeyExA)(HKEY key, LPCSTR subKey, DWORD options, REGSAM access,
                                   PHKEY result);
    LSTATUS(WINAPI *RegQueryInfoKeyA)(HKEY key, LPSTR className, LPDWORD classLength,
                                      LPDWORD reserved, LPDWORD subKeyCount,
                                      LPDWORD longestSubKeyName, LPDWORD longestClass,
                                      LPDWORD valueCount, LPDWORD longestValueName,
                                      LPDWORD longestValue, LPDWORD securityDescriptorSize,
                                      PFILETIME lastWriteTime);
    LSTATUS(WINAPI *RegEnumKeyExA)(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength,
                                   LPDWORD reserved, LPSTR className, LPDWORD classLength,
                                   PFILETIME lastWriteTime);
    LSTATUS(WINAPI *RegQueryValueExA)(HKEY key, LPCSTR valueName, LPDWORD reserved,
                                      LPDWORD type, LPBYTE data, LPDWORD dataLength);
    LSTATUS(WINAPI *RegCloseKey)(HKEY key);
};

// The five functions in binding order.
#define PELMORA_REGISTRY_SLOT(name) PELMORA_EXPORT_SLOT(RegistryFunctions, name)
inline constexpr auto kRegistryExports = std::make_tuple(
    PELMORA_REGISTRY_SLOT(RegOpenKeyExA), PELMORA_REGISTRY_SLOT(RegQueryInfoKeyA),
    PELMORA_REGISTRY_SLOT(RegEnumKeyExA), PELMORA_REGISTRY_SLOT(RegQueryValueExA),
    PELMORA_REGISTRY_SLOT(RegCloseKey));
#undef PELMORA_REGISTRY_SLOT
static_assert(sizeof(RegistryFunctions) ==
                  std::tuple_size_v<decltype(kRegistryExports)> * sizeof(void (*)()),
              "every registry function is listed for binding");

inline constexpr char kRegistryLibraryName[] = "advapi32.dll";

struct RegistryApi {
    HMODULE module;  // null while the library is not loaded
    RegistryFunctions functions;
};

// Written only under the library lock, by BindRegistryApi and
// ReleaseRegistryApi.
extern RegistryApi g_registryApi;

// Loads "advapi32.dll" and binds the five functions in order. At the first
// one missing the library is freed again and StatusEntryPointMissing
// returned; StatusLoadLibraryFailed when it does not load. A library still
// loaded from an earlier attempt of this process is kept and not loaded
// again, so one ReleaseRegistryApi frees it.
[[nodiscard]] int BindRegistryApi();

// Frees the registry library, if loaded; the slots keep what they hold and
// nothing calls them before a later binding.
void ReleaseRegistryApi();

struct RegistryKeyTraits {
    using Handle = HKEY;
    static void Close(HKEY key) { g_registryApi.functions.RegCloseKey(key); }
};
using UniqueRegistryKey = UniqueResource<RegistryKeyTraits>;

}  // namespace pelmora
