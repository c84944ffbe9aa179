// pelmora dump DEVICE OFFSET LENGTH
#include <memory>
#include <vector>

#include "access.h"
#include "cli.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "output.h"

namespace pelmora::tool {

namespace {

struct DumpOptions {
    std::string device, offset, length;
};

void RunDump(const DumpOptions &options)
{
    const Device device = ParseDevice(options.device);
    const std::uint32_t offset = ParseOffset(options.offset);
    const std::uint32_t length = ParseCount(options.length, "LENGTH");
    CheckRange(offset, length, 1, "LENGTH bytes");

    LibrarySession session;
    const std::vector<unsigned char> bytes = ReadBytes(device, offset, length);
    Print(FormatDump(offset, bytes.data(), bytes.size()));
}

}  // namespace

void SetupDump(CommandLine &line)
{
    auto options = std::make_shared<DumpOptions>();
    CLI::App *dump = line.Add(
        line.Root(), "dump", "Print bytes in hexadecimal and as text.",
        "pelmora dump DEVICE OFFSET LENGTH",
        std::string("Prints LENGTH bytes from OFFSET on, 16 a line: the device offset of the "
                    "line's first byte, the bytes in hexadecimal, and the printable ASCII "
                    "characters between bars, a dot for any other byte.\n\n") +
            kSyntax);
    dump->add_option("DEVICE", options->device, kDeviceHelp)->required();
    dump->add_option("OFFSET", options->offset, "Byte offset of the first byte")->required();
    dump->add_option("LENGTH", options->length, "How many bytes")->required();
    dump->callback([options] { RunDump(*options); });
}

}  // namespace pelmora::tool
