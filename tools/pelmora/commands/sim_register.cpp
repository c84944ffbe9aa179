// pelmora sim register [--version VERSION] [--sim-dll PATH]
#include <memory>

#include "cli.h"
#include "code_page.h"
#include "commands/common.h"
#include "commands/sim.h"
#include "output.h"
#include "parse.h"
#include "registration.h"
#include "simulator.h"

namespace pelmora::tool {

namespace {

// Registers the simulator's folder as an installation of the run-time. RunSimRegister settles the
// version and the path of the DLL, checks the file's name and then the file itself, and converts
// the folder to the active code page. RegisterSimulator comes last, so a failed check leaves the
// registry as it was.
struct RegisterOptions {
    std::string version, simDll;
};

void RunSimRegister(const RegisterOptions &options)
{
    // The default version passes through the same parser as a typed one.
    const std::string version = ParseVersionName(
        options.version.empty() ? std::string(kDefaultSimulatorVersion) : options.version);
    const std::string path = SimulatorPath(options.simDll);
    // Splits at the last separator of either kind: C:\sim\gaverth.dll gives the file gaverth.dll
    // and the folder C:\sim, with no separator at its end.
    const std::size_t slash = path.find_last_of("\\/");
    const std::string file = path.substr(slash + 1);
    // Compared without regard to case, as Windows does with file names, so GAVERTH.DLL passes too.
    if (_stricmp(file.c_str(), "gaverth.dll") != 0)
        throw BadInput("--sim-dll \"" + path +
                       "\" must be a file named gaverth.dll, the name the library loads");
    // The second argument says whether the user named the DLL with --sim-dll or the path is the
    // default one.
    CheckIsSimulator(path, !options.simDll.empty());
    // pelmora.dll reads the Path in the active code page.
    const std::string folder = path.substr(0, slash);
    std::string registered;
    if (!ToActiveCodePage(folder, &registered))
        throw Failure("the simulator's folder " + folder +
                      " cannot be written in the active code page " +
                      std::to_string(ActiveCodePage()) +
                      ", in which pelmora.dll reads the Path; nothing was changed");
    // The folder goes in as active code page text, and the answer is converted back from that code
    // page before it is printed.
    Print(FromActiveCodePage(RegisterSimulator(version, registered)));
}

}  // namespace

void SetupSimRegister(CommandLine &line, CLI::App &sim)
{
    auto options = std::make_shared<RegisterOptions>();
    CLI::App *command = line.Add(
        sim, "register", "Register the simulator as an installation of the run-time.",
        "pelmora sim register [--version VERSION] [--sim-dll PATH]",
        std::string("Creates HKLM\\Software\\Brenmark\\Dravex Run-Time\\VERSION with the "
                    "simulator's folder as its Path, in this program's registry view (the "
                    "one pelmora.dll reads), and marks the key as the simulator's. An "
                    "unmodified application on this desktop then finds the simulator. "
                    "Registering again updates the Path; a key of that version that the "
                    "simulator did not make is left alone. Needs administrator rights. The "
                    "default version, ") +
            kDefaultSimulatorVersion + ", is above every release of the run-time.");
    command->add_option("--version", options->version, "Version to register as")
        ->type_name("VERSION");
    command->add_option("--sim-dll", options->simDll, kSimDllHelp)->type_name("PATH");
    command->callback([options] { RunSimRegister(*options); });
}

}  // namespace pelmora::tool
