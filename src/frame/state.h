/* The library's process-wide state: its lock, the provider table and the
 * registry library. Written only under LibraryLock by Pelmora_Init and
 * Pelmora_Uninit; the access operations only read the provider table. */
#ifndef PELMORA_FRAME_STATE_H
#define PELMORA_FRAME_STATE_H

#include <windows.h>

#include "provider/contract.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bound when module is non-null: outside a running Pelmora_Init that holds
 * exactly when all fourteen entry points are resolved. While unbound the
 * entry points carry no meaning and are never called. */
typedef struct ProviderTable {
    HMODULE module;
#define PELMORA_DECLARE_ENTRY(name) name##Fn name;
    PELMORA_PROVIDER_EXPORTS(PELMORA_DECLARE_ENTRY)
#undef PELMORA_DECLARE_ENTRY
} ProviderTable;

/* "advapi32.dll", loaded at run time on a desktop system, and the five
 * registry functions of the installation search, in binding order. */
typedef struct RegistryApi {
    HMODULE module;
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
} RegistryApi;

extern CRITICAL_SECTION LibraryLock;
extern ProviderTable g_providerTable;
extern RegistryApi g_registryApi;

/* The access operations' test for a bound table: inline, a load and a
 * compare, read without the lock. */
static inline BOOL ProviderTableBound(void)
{
    return g_providerTable.module != NULL;
}

/* One export to look up, and where its address goes in a table of entry
 * points. */
typedef struct ExportSlot {
    const char *name;
    size_t offset;
} ExportSlot;

/* Looks the names up in the module in their order and stores each address
 * in its slot as it comes. Stops at the first name the module lacks, whose
 * successors are not looked up, and returns FALSE; TRUE when all are found. */
BOOL BindExports(HMODULE module, const ExportSlot *slots, size_t count, void *table);

/* Looks up the fourteen exports of the loaded provider in binding order.
 * At the first one missing it frees the provider, leaves the table unbound
 * and returns StatusEntryPointMissing; otherwise StatusOk. */
int BindProviderEntryPoints(void);

/* The desktop setting's two steps, run by Pelmora_Init under LibraryLock.
 * BindRegistryApi loads "advapi32.dll" and binds the registry functions;
 * LoadProviderFromRegistry finds the highest installation that yields the
 * provider and leaves its module handle in the provider table. */
int BindRegistryApi(void);
int LoadProviderFromRegistry(void);

/* True between process attach and process detach. */
BOOL LibraryLockCreated(void);

#ifdef __cplusplus
}
#endif

#endif
