// The tool's commands, each in a file of its own: the function adds the
// command to the command line with its arguments, options, help and the
// callback that runs it. A command checks all of its arguments (BadInput)
// before it makes its first call, then does its work: output through
// Print, Failure on a failed operation.
#pragma once

namespace pelmora::tool {

class CommandLine;

void SetupRead(CommandLine &line);
void SetupWrite(CommandLine &line);
void SetupSize(CommandLine &line);
void SetupDump(CommandLine &line);
void SetupWatch(CommandLine &line);
void SetupSave(CommandLine &line);
void SetupLoad(CommandLine &line);
void SetupRecord(CommandLine &line);  // a watch list sampled into CSV
void SetupServe(CommandLine &line);   // a watch list over HTTP
void SetupOpcua(CommandLine &line);   // opcua serve, passwd, trust and certs
void SetupErrors(CommandLine &line);
void SetupSim(CommandLine &line);  // sim register, unregister, show and reset
void SetupTrace(CommandLine &line);
void SetupLocate(CommandLine &line);

}  // namespace pelmora::tool
