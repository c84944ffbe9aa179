// pelmora dump DEVICE OFFSET LENGTH
#include <algorithm>
#include <memory>
#include <vector>

#include "access.h"
#include "cli.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "output.h"

namespace pelmora::tool {

namespace {

// The arguments as typed. RunDump parses them, so the numbers follow the tool's own rules and
// errors.
struct DumpOptions {
    std::string device, offset, length;
};

void RunDump(const DumpOptions &options)
{
    const Device device = DeviceArgument(options.device);
    const std::uint32_t offset = ParseOffset(options.offset);
    const std::uint32_t length = ParseCount(options.length, "LENGTH");
    // Needs the length that ParseCount has made at least 1. Width 1 makes the last byte's offset
    // the one that is checked.
    CheckRange(offset, length, 1, "LENGTH bytes");

    LibrarySession session;
    const std::uint32_t size = SharedMemorySize(device);
    // Added in 64 bits: offset 0xffffffff with length 1 passes CheckRange, and in 32 bits the sum
    // would wrap to 0 and pass here as well. Checked ahead of the loop, so a range that is too
    // long prints nothing.
    if (std::uint64_t(offset) + length > size)
        throw Failure("the " + std::to_string(length) + " bytes from offset " + HexOffset(offset) +
                      " run past the end of " + device.Describe() + " (" + std::to_string(size) +
                      " bytes); nothing was read");
    // Printed as read, a block of lines at a time.
    std::vector<unsigned char> block(std::min<std::uint32_t>(length, 64 * 1024));
    // A full block is 65536 bytes, a multiple of the 16 on a line, so lines run on evenly from
    // block to block. A length of 100000 is read as 65536 and then 34464 bytes.
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t part = std::min<std::uint32_t>(length - done, block.size());
        ReadBytes(device, offset + done, part, block.data());
        Print(FormatDump(offset + done, block.data(), part));
        done += part;
    }
}

}  // namespace

void SetupDump(CommandLine &line)
{
    // CLI11 keeps references to these strings and fills them during parsing, after this function
    // has returned. The callback's copy of the shared_ptr keeps them alive until then.
    auto options = std::make_shared<DumpOptions>();
    CLI::App *dump = line.Add(
        line.Root(), "dump", "Print bytes in hexadecimal and as text.",
        "pelmora dump DEVICE OFFSET LENGTH",
        std::string("Prints LENGTH bytes from OFFSET on, 16 a line: the device offset of the "
                    "line's first byte, the bytes in hexadecimal, and the printable ASCII "
                    "characters between bars, a dot for any other byte.\n\n") +
            SyntaxHelp(kOffsetSyntax));
    dump->add_option("DEVICE", options->device, kDeviceHelp)->required();
    dump->add_option("OFFSET", options->offset, "Byte offset of the first byte")->required();
    dump->add_option("LENGTH", options->length, "How many bytes")->required();
    dump->callback([options] { RunDump(*options); });
}

}  // namespace pelmora::tool
