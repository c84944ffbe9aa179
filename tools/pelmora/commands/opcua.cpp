// pelmora opcua COMMAND: a watch list served over OPC UA, its users and its
// certificates.
#include "cli.h"
#include "commands/commands.h"
#include "commands/opcua.h"

namespace pelmora::tool {

void SetupOpcua(CommandLine &line)
{
    CLI::App *opcua = line.Add(
        line.Root(), "opcua", "Serve a watch list over OPC UA; manage its users and certificates.",
        "pelmora opcua COMMAND [ARGS...]",
        "Run 'pelmora opcua COMMAND --help' for the help of one command.");
    opcua->require_subcommand(1);
    SetupOpcuaServe(line, *opcua);
    SetupOpcuaPasswd(line, *opcua);
    SetupOpcuaTrust(line, *opcua);
    SetupOpcuaCerts(line, *opcua);
}

}  // namespace pelmora::tool
