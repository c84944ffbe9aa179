// pelmora load DEVICE FILE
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

struct LoadOptions {
    std::string device, file;
};

// Copies in two nested loops: the inner one fills a block from the file, the outer one writes it
// to the device. The file is opened before the library session begins, so a file that cannot be
// opened ends the command before any device call.
void RunLoad(const LoadOptions &options)
{
    const Device device = DeviceArgument(options.device);
    if (options.file.empty())
        throw BadInput("FILE is empty");
    File in = File::OpenForReading(options.file);
    LibrarySession session;
    const std::uint32_t size = SharedMemorySize(device);
    // The sizes are compared before a byte is read.
    const std::uint64_t fileSize = in.Size();
    if (fileSize != size)
        throw Failure(options.file + " holds " + std::to_string(fileSize) + " bytes and " +
                      device.Describe() + " has " + std::to_string(size) + "; nothing was written");
    // A memory of 0 bytes gives an empty block, and the loop below does not run.
    std::vector<unsigned char> block(std::min<std::uint32_t>(size, kBlockBytes));
    for (std::uint32_t done = 0; done < size;) {
        const std::uint32_t want = std::min<std::uint32_t>(size - done, block.size());
        std::uint32_t part = 0;
        // A read may return fewer bytes than asked for, so it is repeated until the block is full.
        while (part < want) {
            const std::size_t got = in.Read(block.data() + part, want - part);
            // The sizes matched earlier, so an end of file here means that the file has shrunk
            // since. Only whole blocks reach the device: if 1572864 bytes could be read, the
            // message gives that number and names the first 1048576 as written.
            if (got == 0)
                throw Failure(options.file + " was cut short while it was read, at " +
                              std::to_string(done + part) + " bytes; the first " +
                              std::to_string(done) + " bytes of " + device.Describe() +
                              " were written");
            part += static_cast<std::uint32_t>(got);
        }
        // Here part equals want. A device of 2.5 MiB gets writes of 1048576, 1048576 and 524288
        // bytes.
        WriteBytes(device, done, block.data(), part);
        done += part;
    }
}

}  // namespace

void SetupLoad(CommandLine &line)
{
    // Shared with the callback, because parsing fills the strings only after this function has
    // ended.
    auto options = std::make_shared<LoadOptions>();
    CLI::App *load = line.Add(line.Root(), "load", "Copy a file into a device's memory.",
                              "pelmora load DEVICE FILE",
                              std::string("Writes FILE into the device's memory from offset 0 "
                                          "on. The file must be exactly as large as the memory, "
                                          "as save makes it; otherwise nothing is written.\n\n") +
                                  SyntaxHelp(kDeviceSyntax));
    load->add_option("DEVICE", options->device, kDeviceHelp)->required();
    load->add_option("FILE", options->file, "File that save made")->required();
    load->callback([options] { RunLoad(*options); });
}

}  // namespace pelmora::tool
