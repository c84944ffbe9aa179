// The commands below opcua, each in a file of its own, added by SetupOpcua
// to its command 'opcua'.
#pragma once

namespace CLI {
class App;
}

namespace pelmora::tool {

class CommandLine;

void SetupOpcuaServe(CommandLine &line, CLI::App &opcua);
void SetupOpcuaPasswd(CommandLine &line, CLI::App &opcua);
void SetupOpcuaTrust(CommandLine &line, CLI::App &opcua);
void SetupOpcuaCerts(CommandLine &line, CLI::App &opcua);

}  // namespace pelmora::tool
