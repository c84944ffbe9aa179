// pelmora sim show [--sim-dll PATH]
#include <algorithm>
#include <cstdio>
#include <memory>

#include "cli.h"
#include "commands/common.h"
#include "commands/sim.h"
#include "output.h"
#include "simulator.h"

namespace pelmora::tool {

namespace {

void RunSimShow(const std::string &simDll)
{
    const std::string path = SimulatorPath(simDll);
    Simulator simulator(path);
    const std::vector<PelmoraSimDevice> devices = simulator.Devices();
    std::size_t nameWidth = 4;
    for (const PelmoraSimDevice &device : devices)
        nameWidth = std::max(nameWidth, std::string(device.name).size());
    std::string out = "Simulator:   " + path + "\nConfig:      " + simulator.Source() +
                      "\nData folder: " + simulator.DataFolder() + "\nDevices:\n";
    char line[160];
    std::snprintf(line, sizeof line, "  %6s  %-*s  %s\n", "number", static_cast<int>(nameWidth),
                  "name", "bytes");
    out += line;
    for (const PelmoraSimDevice &device : devices) {
        std::snprintf(line, sizeof line, "  %6d  %-*s  %u\n", device.number,
                      static_cast<int>(nameWidth), device.name, device.sizeInBytes);
        out += line;
    }
    Print(out);
}

}  // namespace

void SetupSimShow(CommandLine &line, CLI::App &sim)
{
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
