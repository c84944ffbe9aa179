// The commands below sim, each in a file of its own, added by SetupSim to
// its command 'sim'.
#pragma once

namespace CLI {
class App;
}

namespace pelmora::tool {

class CommandLine;

void SetupSimRegister(CommandLine &line, CLI::App &sim);
void SetupSimUnregister(CommandLine &line, CLI::App &sim);
void SetupSimShow(CommandLine &line, CLI::App &sim);
void SetupSimReset(CommandLine &line, CLI::App &sim);

}  // namespace pelmora::tool
