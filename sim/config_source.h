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
// The longest data folder, in bytes once absolute: it leaves room in a path
// for the longest device file's name, "\device_-32768.mem".
constexpr size_t kDataFolderMax = kPathMax - 1 - (sizeof "\\device_-32768.mem" - 1);

enum class ConfigOrigin {
    kBuiltIn,      // no variable and no file beside the DLL
    kVariable,     // the file named by PELMORA_SIM_CONFIG (an empty value counts as unset)
    kBesideDll,    // pelmora-sim.ini in the DLL's folder
};

struct ResolvedConfig {
    ConfigOrigin origin;
    char source[kPathMax];      // full path of the config file, or "built-in"
    char dataFolder[kPathMax];  // absolute folder backing the devices, no trailing backslash
    Config config;
};

// Resolves the config of the simulator DLL at dllPath (its full path): the
// file named by PELMORA_SIM_CONFIG, else pelmora-sim.ini beside the DLL,
// else the built-in set; then the data folder: the file's data-folder line,
// else the default. true with *out filled. false when the file cannot be
// read or does not parse, with *error set and out->source naming the file
// (FormatConfigError(out->source, *error, ...) gives the whole reason).
// Reads the environment and the file, creates nothing.
[[nodiscard]] bool ResolveConfig(const char *dllPath, ResolvedConfig *out, ConfigError *error);

// The default data folder: %LOCALAPPDATA%\Pelmora\Simulator, or
// Pelmora\Simulator in the temporary folder when LOCALAPPDATA is unset.
// false when it does not fit size bytes.
[[nodiscard]] bool DefaultDataFolder(char *buffer, size_t size);

}  // namespace sim
}  // namespace pelmora
