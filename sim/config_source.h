// Which config file a simulator DLL reads, read and parsed: the code that the
// DLL runs when it loads, shared with the pelmora tool so that the tool can
// say why a simulator refuses to load. Windows only (the declarations need no
// Windows header).
#pragma once

#include "config.h"

namespace pelmora {
namespace sim {

constexpr const char kConfigVariable[] = "PELMORA_SIM_CONFIG";
constexpr const char kConfigFileName[] = "pelmora-sim.ini";     // beside the DLL
constexpr const char kRefusalFileName[] = "pelmora-sim-error.txt";  // in the default data folder
constexpr const char kBuiltInSource[] = "built-in";
constexpr size_t kConfigFileMax = 1u << 20;  // a longer config file is refused
// The longest data folder, in characters (UTF-16 code units) once absolute:
// it leaves room in a path for the longest device file's name,
// "\device_-32768.mem".
constexpr size_t kDataFolderMax = kPathMax - 1 - (sizeof "\\device_-32768.mem" - 1);

enum class ConfigOrigin {
    kBuiltIn,      // no variable and no file beside the DLL
    kVariable,     // the file named by PELMORA_SIM_CONFIG (an empty value counts as unset)
    kBesideDll,    // pelmora-sim.ini in the DLL's folder
};

// Paths are kept as UTF-16, in which the files are opened, so that any name
// the file system allows works; the char forms are the same paths in the
// active code page (a character it lacks shows as '?'), for messages and for
// callers of the char exports. Device names are in the active code page.
struct ResolvedConfig {
    ConfigOrigin origin;
    char source[kPathMax * 2];      // full path of the config file, or "built-in"
    char dataFolder[kPathMax * 2];  // absolute folder backing the devices, no trailing backslash
    wchar_t sourcePath[kPathMax];      // the config file's full path; empty for the built-in set
    wchar_t dataFolderPath[kPathMax];  // the data folder
    Config config;
};

// Resolves the config of the simulator DLL at dllPath (its full path): the
// file named by PELMORA_SIM_CONFIG, else pelmora-sim.ini beside the DLL,
// else the built-in set; then the data folder: the file's data-folder line,
// else the default. Device names, UTF-8 in the file, are converted to the
// active code page, in which callers of the char functions pass them. true
// with *out filled. false when the file cannot be read or does not parse, a
// name is not UTF-8 or has no form in the active code page, or the data
// folder names a variable that is not set, with *error set and out->source
// naming the file (FormatConfigError(out->source, *error, ...) gives the
// whole reason). Reads the environment and the file, creates nothing.
[[nodiscard]] bool ResolveConfig(const wchar_t *dllPath, ResolvedConfig *out,
                                 ConfigError *error);
// The same with the DLL's path in the active code page.
[[nodiscard]] bool ResolveConfig(const char *dllPath, ResolvedConfig *out, ConfigError *error);

// The default data folder: %LOCALAPPDATA%\Pelmora\Simulator, or
// Pelmora\Simulator in the temporary folder when LOCALAPPDATA is unset.
// false when it does not fit size characters.
[[nodiscard]] bool DefaultDataFolder(wchar_t *buffer, size_t size);

}  // namespace sim
}  // namespace pelmora
