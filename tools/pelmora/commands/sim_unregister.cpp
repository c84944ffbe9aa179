// pelmora sim unregister [--version VERSION]
#include <memory>

#include "cli.h"
#include "commands/common.h"
#include "commands/sim.h"
#include "output.h"
#include "parse.h"
#include "registration.h"

namespace pelmora::tool {

// Adds the unregister subcommand to sim; when it runs, it prints whatever text UnregisterSimulator
// returns. The callback copies the shared_ptr, so the option's string outlives this function.
void SetupSimUnregister(CommandLine &line, CLI::App &sim)
{
    auto version = std::make_shared<std::string>();
    CLI::App *command = line.Add(
        sim, "unregister", "Remove the simulator's registration.",
        "pelmora sim unregister [--version VERSION]",
        "Deletes the version keys that sim register made, and the keys above them that it "
        "created once they hold nothing else; no other key. Needs administrator rights.");
    command->add_option("--version", *version, "Only this version (default: all)")
        ->type_name("VERSION");
    command->callback([version] {
        // Empty text, as when --version is absent, skips ParseVersionName and goes on as an empty
        // string, which asks for all versions.
        Print(UnregisterSimulator(version->empty() ? std::string() : ParseVersionName(*version)));
    });
}

}  // namespace pelmora::tool
