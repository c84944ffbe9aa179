// pelmora save DEVICE FILE
#include <memory>
#include <vector>

#include "access.h"
#include "cli.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "device_file.h"

namespace pelmora::tool {

namespace {

struct SaveOptions {
    std::string device, file;
};

void RunSave(const SaveOptions &options)
{
    const Device device = ParseDevice(options.device);
    if (options.file.empty())
        throw BadInput("FILE is empty");
    LibrarySession session;
    const std::uint32_t size = SharedMemorySize(device);
    const std::vector<unsigned char> bytes = ReadBytes(device, 0, size);
    WriteWholeFile(options.file, bytes);
}

}  // namespace

void SetupSave(CommandLine &line)
{
    auto options = std::make_shared<SaveOptions>();
    CLI::App *save = line.Add(line.Root(), "save", "Copy a device's memory into a file.",
                              "pelmora save DEVICE FILE",
                              std::string("Writes all of the device's memory into FILE, byte for "
                                          "byte, replacing the file.\n\n") +
                                  kSyntax);
    save->add_option("DEVICE", options->device, kDeviceHelp)->required();
    save->add_option("FILE", options->file, "File to create or replace")->required();
    save->callback([options] { RunSave(*options); });
}

}  // namespace pelmora::tool
