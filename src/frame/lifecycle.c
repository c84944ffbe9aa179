/* Library entry, initialisation and shutdown. */
#include <string.h>

#include "pelmora.h"
#include "seam.h"
#include "state.h"
#include "status.h"

CRITICAL_SECTION LibraryLock;
ProviderTable g_providerTable;
RegistryApi g_registryApi;

static BOOL g_libraryLockCreated;

BOOL LibraryLockCreated(void)
{
    return g_libraryLockCreated;
}

/* The lock lives from process attach to process detach. Detach releases no
 * library: only Pelmora_Uninit unloads the provider and the registry
 * library, and the loader may already have unloaded them at process exit. */
BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved)
{
    (void)hinstDLL;
    (void)lpvReserved;
    switch (fdwReason) {
    case DLL_PROCESS_ATTACH:
        InitializeCriticalSection(&LibraryLock);
        g_libraryLockCreated = TRUE;
        break;
    case DLL_PROCESS_DETACH:
        if (g_libraryLockCreated) {
            DeleteCriticalSection(&LibraryLock);
            g_libraryLockCreated = FALSE;
        }
        break;
    default:
        break;
    }
    return TRUE;
}

/* A Phar Lap target names itself in OS: the first six characters of
 * "PharLap", case-sensitive. An unset variable, or a value too long for the
 * buffer, means a desktop system. */
static BOOL IsPharLapTarget(void)
{
    char value[260];
    DWORD length = g_systemApi.GetEnvironmentVariableA("OS", value, sizeof value);
    return length >= 6 && length < sizeof value && memcmp(value, "PharLap", 6) == 0;
}

BOOL BindExports(HMODULE module, const ExportSlot *slots, size_t count, void *table)
{
    size_t i;
    for (i = 0; i < count; ++i) {
        FARPROC address = g_systemApi.GetProcAddress(module, slots[i].name);
        if (address == NULL)
            return FALSE;
        memcpy((char *)table + slots[i].offset, &address, sizeof address);
    }
    return TRUE;
}

int BindProviderEntryPoints(void)
{
    static const ExportSlot kEntries[] = {
#define PELMORA_ENTRY_ROW(name) {#name, offsetof(ProviderTable, name)},
        PELMORA_PROVIDER_EXPORTS(PELMORA_ENTRY_ROW)
#undef PELMORA_ENTRY_ROW
    };

    if (!BindExports(g_providerTable.module, kEntries, sizeof kEntries / sizeof kEntries[0],
                     &g_providerTable)) {
        g_systemApi.FreeLibrary(g_providerTable.module);
        g_providerTable.module = NULL;
        return StatusEntryPointMissing;
    }
    return StatusOk;
}

int PELMORA_CALL Pelmora_Init(void)
{
    int status = StatusOk;

    EnterCriticalSection(&LibraryLock);
    if (g_providerTable.module == NULL) {
        if (IsPharLapTarget()) {
            /* The bare name lets the target's library search find it. */
            g_providerTable.module = g_systemApi.LoadLibraryA(PELMORA_PROVIDER_FILE_NAME);
            status = g_providerTable.module != NULL ? BindProviderEntryPoints()
                                                    : StatusLoadLibraryFailed;
        } else {
            status = BindRegistryApi();
            if (status >= 0)
                status = LoadProviderFromRegistry();
            if (status >= 0)
                status = BindProviderEntryPoints();
        }
    }
    LeaveCriticalSection(&LibraryLock);
    return status;
}

int PELMORA_CALL Pelmora_Uninit(void)
{
    EnterCriticalSection(&LibraryLock);
    /* A library that does not free cleanly is forgotten all the same. */
    if (g_providerTable.module != NULL)
        g_systemApi.FreeLibrary(g_providerTable.module);
    if (g_registryApi.module != NULL)
        g_systemApi.FreeLibrary(g_registryApi.module);
    g_providerTable.module = NULL;
    g_registryApi.module = NULL;
    LeaveCriticalSection(&LibraryLock);
    return StatusOk;
}
