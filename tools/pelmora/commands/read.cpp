// pelmora read TYPE DEVICE OFFSET [COUNT]
#include <memory>

#include "access.h"
#include "cli.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "output.h"

namespace pelmora::tool {

namespace {

// Prints one or more values of one type from consecutive offsets of a device's memory. The
// arguments arrive as text, and RunRead parses them all and checks the range before it opens the
// library session. It then reads value by value and prints the collected lines in one go, so a
// read that throws midway leaves nothing printed.
struct ReadOptions {
    std::string type, device, offset, count;
};

void RunRead(const ReadOptions &options)
{
    const ValueType type = ParseType(options.type);
    const Device device = DeviceArgument(options.device);
    const std::uint32_t offset = ParseOffset(options.offset);
    const std::uint32_t count = options.count.empty() ? 1 : ParseCount(options.count, "COUNT");
    // Checks for 32-bit offsets only; the memory's size is not asked for here. It also keeps the
    // offset sum in the loop below from wrapping.
    CheckRange(offset, count, TypeWidth(type), "COUNT values");

    LibrarySession session;
    std::string out;
    // The offsets advance by the type's width: with a width of 4, three values from 0x10 are read
    // at 0x10, 0x14 and 0x18.
    for (std::uint32_t i = 0; i < count; ++i)
        out += FormatValue(ReadValue(device, type, offset + i * TypeWidth(type))) + "\n";
    Print(out);
}

}  // namespace

void SetupRead(CommandLine &line)
{
    auto options = std::make_shared<ReadOptions>();
    CLI::App *read = line.Add(
        line.Root(), "read", "Print values from a device's memory, one a line.",
        "pelmora read TYPE DEVICE OFFSET [COUNT]",
        std::string("Prints the value at OFFSET, or COUNT values at consecutive offsets, in the "
                    "form that write takes: byte 0..255, short and int as signed decimals, "
                    "float and double as the shortest text that reads back as the same value "
                    "(inf, -inf and nan as such).\n\n") +
            SyntaxHelp(kTypeSyntax | kOffsetSyntax));
    read->add_option("TYPE", options->type, kTypeHelp)->required();
    read->add_option("DEVICE", options->device, kDeviceHelp)->required();
    read->add_option("OFFSET", options->offset, "Byte offset of the first value")->required();
    read->add_option("COUNT", options->count, "How many values (default 1)");
    read->callback([options] { RunRead(*options); });
}

}  // namespace pelmora::tool
