// The simulator's process-wide state: the config it loaded with, set once in
// DllMain and only read afterwards.
#pragma once

#include "config_source.h"
// The results of the provider functions, ProviderOk and the rest.
#include "contract.h"

namespace pelmora {
namespace sim {

extern ResolvedConfig g_resolved;

inline const Config &LoadedConfig() { return g_resolved.config; }

}  // namespace sim
}  // namespace pelmora
