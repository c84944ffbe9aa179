// Registers the simulator as an installation of the run-time, so that an
// unmodified application finds it on a desktop system, and removes exactly
// that registration again. Works in the process's default registry view,
// the one pelmora.dll reads.
#pragma once

#include <windows.h>

#include <string>

namespace pelmora::tool {

// The registry functions that registering and unregistering call, so that
// a test can make any one of them fail as a user without administrator
// rights sees it fail.
struct RegistryCalls {
    decltype(&::RegOpenKeyExA) RegOpenKeyExA;
    decltype(&::RegCreateKeyExA) RegCreateKeyExA;
    decltype(&::RegSetValueExA) RegSetValueExA;
    decltype(&::RegQueryValueExA) RegQueryValueExA;
    decltype(&::RegQueryInfoKeyA) RegQueryInfoKeyA;
    decltype(&::RegEnumKeyExA) RegEnumKeyExA;
    decltype(&::RegDeleteKeyA) RegDeleteKeyA;
    decltype(&::RegCloseKey) RegCloseKey;
};
inline const RegistryCalls kSystemRegistryCalls = {
    ::RegOpenKeyExA,    ::RegCreateKeyExA, ::RegSetValueExA, ::RegQueryValueExA,
    ::RegQueryInfoKeyA, ::RegEnumKeyExA,   ::RegDeleteKeyA,  ::RegCloseKey};
extern RegistryCalls g_registryCalls;

// The version the simulator registers under unless told otherwise: higher
// than any release of the run-time, so that the library tries it first.
constexpr const char kDefaultSimulatorVersion[] = "99999.0.0";

// HKLM\Software\Brenmark\Dravex Run-Time\<version> with "Path" = folder, and
// a mark that says the key is the simulator's. An existing key of that
// version is updated when it carries the mark and left alone (Failure)
// when it does not. Any refused change undoes the keys made so far.
// Returns what was done, for the user.
std::string RegisterSimulator(const std::string &version, const std::string &folder);

// Deletes the marked version keys (only 'version' when it is not empty), and
// then the keys above them that registering created, once they hold nothing
// else. Returns what was done, or that there was nothing to remove; Failure
// when a change is refused, or the version asked for is not the
// simulator's.
std::string UnregisterSimulator(const std::string &version);

}  // namespace pelmora::tool
