// pelmora sim reset [--sim-dll PATH] DEVICE
#include <memory>
#include <vector>

#include "cli.h"
#include "commands/common.h"
#include "commands/sim.h"
#include "access.h"
#include "simulator.h"

namespace pelmora::tool {

namespace {

// Zeroes one device's memory through the simulator's own control, without a LibrarySession.
// RunSimReset loads the simulator, looks the requested device up in its list and resets it by
// number. A device that is not in the list and a reset that fails each end in a Failure with its
// own message.
struct ResetOptions {
    std::string device, simDll;
};

void RunSimReset(const ResetOptions &options)
{
    const Device device = DeviceArgument(options.device);
    const std::string path = SimulatorPath(options.simDll);
    Simulator simulator(path, !options.simDll.empty());
    // Points into devices, so that vector must stay unchanged while target is used, and the loop
    // must take its items by reference: a copy would be gone after each round.
    const PelmoraSimDevice *target = nullptr;
    const std::vector<PelmoraSimDevice> devices = simulator.Devices();
    for (const PelmoraSimDevice &known : devices)
        if (device.byName ? device.libraryName == known.name : device.number == known.number)
            target = &known;
    if (target == nullptr)
        throw Failure("the simulator has no " + device.Describe());
    // Reset takes the number even when the user gave a name. Any result but 0 is a failure, and
    // when MappingFault has no text for it the message names the data folder instead.
    if (simulator.Reset(target->number) != 0) {
        const std::string fault = simulator.MappingFault(*target);
        throw Failure("the simulator cannot map the memory of device " +
                      std::to_string(target->number) +
                      (fault.empty() ? " (in " + simulator.DataFolder() + ")" : ": " + fault));
    }
}

}  // namespace

void SetupSimReset(CommandLine &line, CLI::App &sim)
{
    auto options = std::make_shared<ResetOptions>();
    CLI::App *command = line.Add(
        sim, "reset", "Set all of a device's memory to zeros.",
        "pelmora sim reset [--sim-dll PATH] DEVICE",
        std::string("Zeroes the device's memory for every process that uses it, through the "
                    "simulator's own control.\n\n") +
            SyntaxHelp(kDeviceSyntax));
    command->add_option("DEVICE", options->device, kDeviceHelp)->required();
    command->add_option("--sim-dll", options->simDll, kSimDllHelp)->type_name("PATH");
    command->callback([options] { RunSimReset(*options); });
}

}  // namespace pelmora::tool
