// pelmora locate
#include "cli.h"
#include "commands/commands.h"
#include "locate.h"

namespace pelmora::tool {

// Adds the locate command, which binds no arguments: RunLocate is handed to the parser as the
// callback itself, with no options to keep alive, and everything the command prints comes from
// there.
void SetupLocate(CommandLine &line)
{
    CLI::App *locate = line.Add(
        line.Root(), "locate", "Say where pelmora.dll finds the provider, and why.",
        "pelmora locate",
        "Says which setting pelmora.dll chooses and why (the OS variable); on a desktop system "
        "lists the installations in the order Pelmora_Init tries them, each with its version, "
        "subkey, Path, the provider path made from it and what happened; then the status that "
        "Pelmora_Init returns and what to check. The search shown is the library's own, run "
        "with an observer. Exit status 1 when Pelmora_Init fails.");
    locate->callback(RunLocate);
}

}  // namespace pelmora::tool
