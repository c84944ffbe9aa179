// pelmora.exe: reads, writes and diagnoses a device's shared memory through
// pelmora.dll, as any application would. Exit status 0 on success, 1 when an
// operation failed, 2 for bad usage; bad usage makes no call at all.
#include <cwchar>
#include <string>
#include <vector>

#include "cli.h"
#include "code_page.h"
#include "commands/commands.h"

// The command line as the system holds it, in UTF-16, so that any name a
// file system allows reaches the commands (as UTF-8).
int wmain(int argc, wchar_t **argv)
{
    using namespace pelmora::tool;
    CommandLine line;
    // In the order the help lists them.
    for (auto setup : {SetupRead, SetupWrite, SetupSize, SetupDump, SetupWatch, SetupSave,
                       SetupLoad, SetupRecord, SetupServe, SetupOpcua, SetupErrors, SetupSim, SetupTrace,
                       SetupLocate})
        setup(line);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(Utf8(argv[i], std::wcslen(argv[i])));
    return line.Run(args);
}
