// The installation search of a desktop Pelmora_Init: the installed
// run-times are read from the registry, ordered from the highest version
// down, and the provider is loaded from the first installation that yields
// it. Runs only under the library lock, after a successful BindRegistryApi.
//
// An optional observer is told each step as it happens, so that a
// diagnostic tool can show what the library's own search does; without one
// the search reports nothing.
#pragma once

#include <windows.h>

#include <cstddef>

#include "version_table.h"

namespace pelmora {

inline constexpr char kRuntimeKeyName[] = "Software\\Brenmark\\Dravex Run-Time";
inline constexpr char kPathValueName[] = "Path";
inline constexpr DWORD kPathValueBytes = 260;

enum class SearchEvent {
    RuntimeKeyOpened,   // error: RegOpenKeyExA's result
    RuntimeKeyQueried,  // error; subKeyCount, longestName
    NameRead,           // first phase: index, error, name and version when read
    TryStarted,         // row, index, version and name of the installation tried
    VersionKeyOpened,   // error
    PathRead,           // error; text, textLength: the value's bytes as read
    ProviderPathComposed,  // text: the path, or null when the value gave none
    ProviderLoaded,     // text: the path; module, or null and error: GetLastError
    Ended,              // status
};

struct SearchStep {
    SearchEvent event;
    long error = 0;                        // the call's result, 0 for success
    DWORD index = 0;                       // enumeration index of the subkey
    int row = 0;                           // row of the version table being tried
    const VersionEntry *version = nullptr; // the parsed numbers
    const char *name = nullptr;            // the subkey's name
    const char *text = nullptr;            // "Path" bytes or the provider path
    std::size_t textLength = 0;
    DWORD subKeyCount = 0;
    DWORD longestName = 0;
    HMODULE module = nullptr;
    int status = 0;
};

struct SearchObserver {
    void (*step)(void *context, const SearchStep &step);
    void *context;
};

// Returns 0 with the loaded provider's module in *provider, which the
// caller then owns; otherwise StatusRuntimeNotRegistered,
// StatusProviderFileNotFound, StatusOutOfMemory or StatusRegistryReadError
// with *provider null. Every key it opened is closed and every buffer it
// allocated freed, whatever the outcome.
[[nodiscard]] int LoadProviderFromRegistry(HMODULE *provider,
                                           const SearchObserver *observer = nullptr);

}  // namespace pelmora
