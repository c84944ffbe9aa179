// pelmora write TYPE DEVICE OFFSET VALUE...
#include <memory>
#include <vector>

#include "access.h"
#include "cli.h"
#include "commands/commands.h"
#include "commands/common.h"

namespace pelmora::tool {

namespace {

// Parses a list of values of one type and writes them back to back into a device's memory.
// SetupWrite fills a WriteOptions that the callback shares, and RunWrite works in stages: parse
// everything, check the range, start the session, compare with the device's size, then write.
// Checks come before the first WriteValue because nothing here undoes a write.
struct WriteOptions {
    std::string type, device, offset;
    std::vector<std::string> values;
};

void RunWrite(const WriteOptions &options)
{
    const ValueType type = ParseType(options.type);
    const Device device = DeviceArgument(options.device);
    const std::uint32_t offset = ParseOffset(options.offset);
    const std::vector<std::string> &texts = options.values;
    std::vector<Value> values;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        try {
            values.push_back(ParseValue(type, texts[i]));
        } catch (const BadInput &bad) {
            // Positions are counted from 1, and only when there are several: a bad second value of
            // three is reported as VALUE 2, a lone one as VALUE. No session exists yet, so the
            // promise that nothing was written holds.
            const std::string which =
                texts.size() > 1 ? "VALUE " + std::to_string(i + 1) + " " : "VALUE ";
            throw BadInput(which + bad.what() + "; nothing was written");
        }
    }
    CheckRange(offset, values.size(), TypeWidth(type), "the VALUEs");

    LibrarySession session;
    // Several values are written whole or not at all: the device's size is
    // checked before the first. One value is left to the provider to judge.
    if (values.size() > 1) {
        // The count is widened to 64 bits so that the sum cannot wrap. Two 4-byte values at
        // 0xfffffffc end at 0x100000004, where 32 bits would give 4.
        const std::uint64_t end = offset + std::uint64_t(values.size()) * TypeWidth(type);
        const std::uint32_t size = SharedMemorySize(device);
        // The end is one past the last byte, so equality fits: two 4-byte values at offset 8 end
        // at 16 and fill a 16-byte device exactly.
        if (end > size)
            throw Failure("the " + std::to_string(values.size()) + " values from offset " +
                          HexOffset(offset) + " run past the end of " + device.Describe() + " (" +
                          std::to_string(size) + " bytes); nothing was written");
    }
    // Each value lands one width after the previous: three shorts from offset 10 go to 10, 12 and
    // 14.
    for (std::size_t i = 0; i < values.size(); ++i)
        WriteValue(device, offset + static_cast<std::uint32_t>(i) * TypeWidth(type), values[i]);
}

}  // namespace

void SetupWrite(CommandLine &line)
{
    auto options = std::make_shared<WriteOptions>();
    CLI::App *write = line.Add(
        line.Root(), "write", "Write values at consecutive offsets.",
        "pelmora write TYPE DEVICE OFFSET VALUE...",
        std::string("Every VALUE is checked before the first is written: a bad one writes "
                    "nothing, nor do values that would run past the device's end. byte "
                    "takes -128..255 or 0x00..0xff; short -32768..32767 or "
                    "0x0000..0xffff; int -2147483648..2147483647 or 0x0..0xffffffff "
                    "(hexadecimal is the bit pattern); float and double take decimal or "
                    "exponent notation within the type's range, inf, -inf and nan.\n\n") +
            SyntaxHelp(kTypeSyntax | kOffsetSyntax | kWordsAreArguments));
    write->add_option("TYPE", options->type, kTypeHelp)->required();
    write->add_option("DEVICE", options->device, kDeviceHelp)->required();
    write->add_option("OFFSET", options->offset, "Byte offset of the first value")->required();
    write->add_option("VALUE", options->values, "Values, as read prints them")->required();
    // Values may begin with a minus sign, as -inf or -1.5e3 do.
    line.WordsAreArguments(write);
    write->callback([options] { RunWrite(*options); });
}

}  // namespace pelmora::tool
