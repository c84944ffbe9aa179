// pelmora.exe: reads, writes and diagnoses a device's shared memory through
// pelmora.dll, as any application would. Exit status 0 on success, 1 when an
// operation failed, 2 for bad usage; bad usage makes no call at all.
#include <string>
#include <vector>

#include "cli.h"
#include "commands/commands.h"

int main(int argc, char **argv)
{
    using namespace pelmora::tool;
    CommandLine line;
    // In the order the help lists them.
    for (auto setup : {SetupRead, SetupWrite, SetupSize, SetupDump, SetupWatch, SetupSave,
                       SetupLoad, SetupErrors, SetupSim, SetupTrace, SetupLocate})
        setup(line);
    return line.Run(std::vector<std::string>(argv + 1, argv + argc));
}
