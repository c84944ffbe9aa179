// pelmora load DEVICE FILE
#include <memory>
#include <vector>

#include "access.h"
#include "cli.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "device_file.h"

namespace pelmora::tool {

namespace {

struct LoadOptions {
    std::string device, file;
};

void RunLoad(const LoadOptions &options)
{
    const Device device = ParseDevice(options.device);
    if (options.file.empty())
        throw BadInput("FILE is empty");
    const std::vector<unsigned char> bytes = ReadWholeFile(options.file);
    LibrarySession session;
    const std::uint32_t size = SharedMemorySize(device);
    if (bytes.size() != size)
        throw Failure(options.file + " holds " + std::to_string(bytes.size()) + " bytes and " +
                      device.Describe() + " has " + std::to_string(size) + "; nothing was written");
    WriteBytes(device, 0, bytes);
}

}  // namespace

void SetupLoad(CommandLine &line)
{
    auto options = std::make_shared<LoadOptions>();
    CLI::App *load = line.Add(line.Root(), "load", "Copy a file into a device's memory.",
                              "pelmora load DEVICE FILE",
                              std::string("Writes FILE into the device's memory from offset 0 "
                                          "on. The file must be exactly as large as the memory, "
                                          "as save makes it; otherwise nothing is written.\n\n") +
                                  kSyntax);
    load->add_option("DEVICE", options->device, kDeviceHelp)->required();
    load->add_option("FILE", options->file, "File that save made")->required();
    load->callback([options] { RunLoad(*options); });
}

}  // namespace pelmora::tool
