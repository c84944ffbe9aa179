// pelmora size DEVICE
#include <memory>

#include "access.h"
#include "cli.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "output.h"

namespace pelmora::tool {

void SetupSize(CommandLine &line)
{
    auto device = std::make_shared<std::string>();
    CLI::App *size = line.Add(line.Root(), "size", "Print the size of a device's memory in bytes.",
                              "pelmora size DEVICE", SyntaxHelp(kDeviceSyntax));
    size->add_option("DEVICE", *device, kDeviceHelp)->required();
    size->callback([device] {
        const Device parsed = DeviceArgument(*device);
        LibrarySession session;
        Print(std::to_string(SharedMemorySize(parsed)) + "\n");
    });
}

}  // namespace pelmora::tool
