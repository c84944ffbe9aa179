// pelmora sim COMMAND: the simulator's registration and controls.
#include "cli.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "commands/sim.h"

namespace pelmora::tool {

// Adds sim as a group with no callback of its own: the parser insists on exactly one command below
// it, and each of the four calls adds one, with its own options and callback.
void SetupSim(CommandLine &line)
{
    CLI::App *sim = line.Add(line.Root(), "sim", "Register, unregister and inspect the simulator.",
                             "pelmora sim COMMAND [ARGS...]",
                             "Run 'pelmora sim COMMAND --help' for the help of one command.");
    sim->require_subcommand(1);
    SetupSimRegister(line, *sim);
    SetupSimUnregister(line, *sim);
    SetupSimShow(line, *sim);
    SetupSimReset(line, *sim);
}

}  // namespace pelmora::tool
