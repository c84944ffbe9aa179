// pelmora sim show [--sim-dll PATH]
#include <algorithm>
#include <cstdio>
#include <memory>

#include "cli.h"
#include "code_page.h"
#include "commands/common.h"
#include "commands/sim.h"
#include "failure.h"
#include "output.h"
#include "simulator.h"

namespace pelmora::tool {

namespace {

// The text, then spaces up to 'width' columns.
std::string Padded(const std::string &text, std::size_t width)
{
    // The comparison guards the subtraction: both widths are unsigned, so a text wider than the
    // column would otherwise ask for a huge number of spaces. In a column of 6, "daq0" gets two
    // spaces.
    const std::size_t used = DisplayWidth(text);
    return text + std::string(used < width ? width - used : 0, ' ');
}

// Loads the simulator and prints its path, config source, data folder, devices and mapping faults.
// It goes through the devices twice, because the width of the name column must be known before the
// heading and the first row are laid out.
void RunSimShow(const std::string &simDll)
{
    const std::string path = SimulatorPath(simDll);
    Simulator simulator(path, !simDll.empty());
    std::vector<std::string> names;
    // The width of the heading "name", so the column is never narrower than that, even with short
    // names or no devices.
    std::size_t nameWidth = 4;
    const std::vector<PelmoraSimDevice> devices = simulator.Devices();
    for (const PelmoraSimDevice &device : devices) {
        // Converted once and kept in the order of devices, so that names[i] belongs to devices[i]
        // in the rows below.
        names.push_back(FromActiveCodePage(device.name));
        nameWidth = std::max(nameWidth, DisplayWidth(names.back()));
    }
    std::string out = "Simulator:   " + path + "\nConfig:      " + simulator.Source() +
                      "\nData folder: " + simulator.DataFolder() + "\nDevices:\n" +
                      "  number  " + Padded("name", nameWidth) + "  bytes\n";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        char number[16];
        // Six columns match the heading "number"; the longest int has 11 characters and still fits
        // the 16.
        std::snprintf(number, sizeof number, "%6d", devices[i].number);
        out += "  " + std::string(number) + "  " + Padded(names[i], nameWidth) + "  " +
               std::to_string(devices[i].sizeInBytes) + "\n";
    }
    // A device whose memory cannot be mapped fails every access: said here,
    // with the cause.
    const std::string faults = simulator.MappingFaults("  ");
    if (!faults.empty())
        out += "Faults:\n" + faults;
    Print(out);
    // Thrown only after the listing is printed: the user sees the devices and the causes, and the
    // command still counts as failed.
    if (!faults.empty())
        throw Failure("the simulator cannot map the memory of every device (see Faults)");
}

}  // namespace

void SetupSimShow(CommandLine &line, CLI::App &sim)
{
    // The one option needs no struct: the parser fills this string, and an empty one means that
    // --sim-dll was not given.
    auto simDll = std::make_shared<std::string>();
    CLI::App *command = line.Add(
        sim, "show", "Print the simulator's devices, config and data folder.",
        "pelmora sim show [--sim-dll PATH]",
        "Loads the simulator in this program, with this program's environment "
        "(PELMORA_SIM_CONFIG), as an application started here would, and prints where its "
        "config comes from, the folder whose files hold the devices' memory, and each "
        "device's number, name and size. When the simulator refuses to load, prints why: "
        "the config file, the line and the fault.");
    command->add_option("--sim-dll", *simDll, kSimDllHelp)->type_name("PATH");
    command->callback([simDll] { RunSimShow(*simDll); });
}

}  // namespace pelmora::tool
