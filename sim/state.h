// The simulator's process-wide state: the config it loaded with, set once in
// DllMain and only read afterwards.
#pragma once

#include "config_source.h"

namespace pelmora {
namespace sim {

// Results of the provider functions, as the library reads them.
constexpr int kOk = 0;
constexpr int kNoSuchDevice = 1;
constexpr int kOffsetInvalid = 2;
constexpr int kOtherFault = 3;

extern ResolvedConfig g_resolved;

inline const Config &LoadedConfig() { return g_resolved.config; }

}  // namespace sim
}  // namespace pelmora
