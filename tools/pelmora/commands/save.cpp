// pelmora save DEVICE FILE
#include <algorithm>
#include <memory>
#include <vector>

#include "access.h"
#include "cli.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "file.h"

namespace pelmora::tool {

namespace {

// Copies the whole of a device's memory into a file. RunSave asks for the memory's size before it
// creates the file, so an unknown device leaves an existing file alone. Blocks then go from device
// to file in order, and the file is closed at the end.
struct SaveOptions {
    std::string device, file;
};

void RunSave(const SaveOptions &options)
{
    const Device device = DeviceArgument(options.device);
    if (options.file.empty())
        throw BadInput("FILE is empty");
    LibrarySession session;
    const std::uint32_t size = SharedMemorySize(device);
    File out = File::Create(options.file);
    try {
        // Read and written a block at a time: a device may be large.
        std::vector<unsigned char> block(std::min<std::uint32_t>(size, kBlockBytes));
        for (std::uint32_t done = 0; done < size;) {
            const std::uint32_t part = std::min<std::uint32_t>(size - done, block.size());
            ReadBytes(device, done, part, block.data());
            out.Write(block.data(), part);
            done += part;
        }
        // Closed inside the try, so that a failure to close is handled like a failed read or
        // write.
        out.Close();
    } catch (...) {
        // Whatever went wrong, the file is discarded first, and the bare throw then passes the
        // same exception on with its message.
        out.Discard();
        throw;
    }
}

}  // namespace

void SetupSave(CommandLine &line)
{
    auto options = std::make_shared<SaveOptions>();
    CLI::App *save = line.Add(line.Root(), "save", "Copy a device's memory into a file.",
                              "pelmora save DEVICE FILE",
                              std::string("Writes all of the device's memory into FILE, byte for "
                                          "byte, replacing the file.\n\n") +
                                  SyntaxHelp(kDeviceSyntax));
    save->add_option("DEVICE", options->device, kDeviceHelp)->required();
    save->add_option("FILE", options->file, "File to create or replace")->required();
    save->callback([options] { RunSave(*options); });
}

}  // namespace pelmora::tool
