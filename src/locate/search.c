/* Installation search on a desktop system: the registry library is bound at
 * run time, the installed run-times are read from the registry, ordered
 * from the highest version down, and the provider is loaded from the first
 * installation that yields it. Runs only inside Pelmora_Init, under
 * LibraryLock. */
#include <stddef.h>
#include <string.h>

#include "frame/seam.h"
#include "frame/state.h"
#include "locate/version_table.h"
#include "pelmora.h"

#define RUNTIME_KEY_NAME "Software\\Brenmark\\Dravex Run-Time"
#define PATH_VALUE_NAME "Path"
#define PATH_VALUE_BYTES 260
/* Every key is opened with these rights only, in the process's default
 * view of the registry. */
#define SEARCH_KEY_ACCESS (KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS)

int BindRegistryApi(void)
{
    static const ExportSlot kFunctions[] = {
        {"RegOpenKeyExA", offsetof(RegistryApi, RegOpenKeyExA)},
        {"RegQueryInfoKeyA", offsetof(RegistryApi, RegQueryInfoKeyA)},
        {"RegEnumKeyExA", offsetof(RegistryApi, RegEnumKeyExA)},
        {"RegQueryValueExA", offsetof(RegistryApi, RegQueryValueExA)},
        {"RegCloseKey", offsetof(RegistryApi, RegCloseKey)},
    };

    /* Still loaded from an earlier attempt whose search failed: that
     * binding succeeded and its slots are filled, and taking a second
     * reference would leave one behind after Pelmora_Uninit's one free. */
    if (g_registryApi.module != NULL)
        return StatusOk;

    g_registryApi.module = g_systemApi.LoadLibraryA("advapi32.dll");
    if (g_registryApi.module == NULL)
        return StatusLoadLibraryFailed;

    if (!BindExports(g_registryApi.module, kFunctions, sizeof kFunctions / sizeof kFunctions[0],
                     &g_registryApi)) {
        /* Only the handle is cleared: nothing calls the slots before a
         * later binding has filled them again. */
        g_systemApi.FreeLibrary(g_registryApi.module);
        g_registryApi.module = NULL;
        return StatusEntryPointMissing;
    }
    return StatusOk;
}

/* What one search holds; all of it is released on every way out. */
typedef struct Search {
    HKEY runtimeKey;
    HKEY versionKey;       /* of the current try; NULL when none is open */
    DWORD subKeyCount;
    DWORD longestName;     /* without the terminator, as the registry reports it */
    char *name;            /* longestName + 1 bytes, shared by every enumeration */
    char *value;           /* the "Path" value of the current try */
    char *providerPath;    /* composed for the current try */
    VersionTable versions;
} Search;

static void CloseVersionKey(Search *search)
{
    if (search->versionKey != NULL) {
        g_registryApi.RegCloseKey(search->versionKey);
        search->versionKey = NULL;
    }
}

/* The buffers of one try: the "Path" value and the path composed from it. */
static void ReleaseTryBuffers(Search *search)
{
    if (search->value != NULL) {
        g_runtimeApi.Release(search->value);
        search->value = NULL;
    }
    if (search->providerPath != NULL) {
        g_runtimeApi.Release(search->providerPath);
        search->providerPath = NULL;
    }
}

/* A failed try gives back what it held; the name buffer serves the next. */
static void ReleaseTry(Search *search)
{
    CloseVersionKey(search);
    ReleaseTryBuffers(search);
}

/* Reads the name of the subkey at the index into the name buffer, always
 * zero-terminated. */
static int ReadSubKeyName(Search *search, DWORD index)
{
    DWORD length = search->longestName + 1;
    if (g_registryApi.RegEnumKeyExA(search->runtimeKey, index, search->name, &length, NULL, NULL,
                                    NULL, NULL) != ERROR_SUCCESS)
        return StatusRegistryReadError;
    search->name[length <= search->longestName ? length : search->longestName] = '\0';
    return StatusOk;
}

/* Fills the version table from every subkey. The first sixteen take the
 * rows of their index; after them only a higher version gets in, so that
 * the newest installation is in the table however many there are. */
static int ReadVersionTable(Search *search)
{
    DWORD index;
    int status;

    ClearVersionTable(&search->versions);
    for (index = 0; index < search->subKeyCount; ++index) {
        status = ReadSubKeyName(search, index);
        if (status < 0)
            return status;
        if (index < VERSION_TABLE_ROWS) {
            VersionEntry *row = &search->versions.rows[index];
            ParseVersionName(search->name, row);
            row->subKeyIndex = (int)index;
        } else {
            VersionEntry entry = {0, 0, 0, 0};
            ParseVersionName(search->name, &entry);
            entry.subKeyIndex = (int)index;
            KeepHigherVersion(&search->versions, &entry);
        }
    }
    SortVersionTable(&search->versions);
    return StatusOk;
}

/* Tries the installations from the highest version down. A missing,
 * unreadable or empty "Path", or a provider that does not load from it,
 * moves on to the next row; a registry or memory failure ends the search. */
static int TryInstallations(Search *search)
{
    int row;
    int status;

    for (row = 0; row < VERSION_TABLE_ROWS; ++row) {
        const VersionEntry *entry = &search->versions.rows[row];
        DWORD size = PATH_VALUE_BYTES;

        /* Rows without a major number, the empty ones among them, are
         * never tried, nor is anything after them. */
        if (entry->major == 0)
            return StatusProviderFileNotFound;

        /* Only the indices of the first phase are kept, not the names. */
        status = ReadSubKeyName(search, (DWORD)entry->subKeyIndex);
        if (status < 0)
            return status;
        if (g_registryApi.RegOpenKeyExA(search->runtimeKey, search->name, 0, SEARCH_KEY_ACCESS,
                                        &search->versionKey) != ERROR_SUCCESS) {
            search->versionKey = NULL;
            return StatusRegistryReadError;
        }

        search->value = (char *)g_runtimeApi.Allocate(PATH_VALUE_BYTES);
        if (search->value == NULL)
            return StatusOutOfMemory;
        search->value[0] = '\0';

        /* The value's registry type is not examined. Its text is bounded by
         * the bytes the registry returned, which need hold no zero. */
        if (g_registryApi.RegQueryValueExA(search->versionKey, PATH_VALUE_NAME, NULL, NULL,
                                           (LPBYTE)search->value, &size) == ERROR_SUCCESS) {
            status = ComposeProviderPath(search->value,
                                         size <= PATH_VALUE_BYTES ? size : PATH_VALUE_BYTES,
                                         &search->providerPath);
            if (status < 0)
                return status;
            if (search->providerPath != NULL) {
                g_providerTable.module = g_systemApi.LoadLibraryA(search->providerPath);
                if (g_providerTable.module != NULL) {
                    CloseVersionKey(search);
                    return StatusOk;
                }
            }
        }
        ReleaseTry(search);
    }
    return StatusProviderFileNotFound;
}

int LoadProviderFromRegistry(void)
{
    Search search;
    int status;

    memset(&search, 0, sizeof search);

    if (g_registryApi.RegOpenKeyExA(HKEY_LOCAL_MACHINE, RUNTIME_KEY_NAME, 0, SEARCH_KEY_ACCESS,
                                    &search.runtimeKey) != ERROR_SUCCESS)
        return StatusRuntimeNotRegistered;

    if (g_registryApi.RegQueryInfoKeyA(search.runtimeKey, NULL, NULL, NULL, &search.subKeyCount,
                                       &search.longestName, NULL, NULL, NULL, NULL, NULL,
                                       NULL) != ERROR_SUCCESS) {
        status = StatusRegistryReadError;
    } else if (search.subKeyCount == 0) {
        status = StatusProviderFileNotFound;
    } else if ((search.name = (char *)g_runtimeApi.Allocate((size_t)search.longestName + 1)) ==
               NULL) {
        status = StatusOutOfMemory;
    } else {
        search.name[0] = '\0';
        status = ReadVersionTable(&search);
        if (status >= 0)
            status = TryInstallations(&search);
    }

    /* One release step for every ending once the run-time key is open. A
     * loaded provider stays loaded. */
    if (search.name != NULL)
        g_runtimeApi.Release(search.name);
    ReleaseTryBuffers(&search);
    CloseVersionKey(&search);
    g_registryApi.RegCloseKey(search.runtimeKey);
    return status;
}
