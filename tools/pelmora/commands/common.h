// What several commands share: the texts of their help, the checks of
// counts and ranges, and how a command that runs on is stopped.
#pragma once

#include <cstdint>
#include <string>

namespace pelmora::tool {

// The parts of the closing paragraph of a command's help, on the forms of
// its arguments: DEVICE always, TYPE and OFFSET for commands that take
// them, and how words that begin with a minus sign are taken.
enum SyntaxParts : unsigned {
    kDeviceSyntax = 0,
    kTypeSyntax = 1,
    kOffsetSyntax = 2,       // OFFSET and the counts
    kWordsAreArguments = 4,  // every word after the command's name is an argument
};
std::string SyntaxHelp(unsigned parts);

extern const char kTypeHelp[];
extern const char kDeviceHelp[];
extern const char kSimDllHelp[];

// The bytes that save and load carry between the device and the file at a
// time.
constexpr std::uint32_t kBlockBytes = 1024 * 1024;

// 0x1f0
std::string HexOffset(std::uint64_t offset);

// The offset of the last of 'count' items of 'width' bytes from 'offset' must
// still be a 32-bit offset: the library takes no wider ones. BadInput
// naming 'what' otherwise.
void CheckRange(std::uint32_t offset, std::uint64_t count, unsigned width, const char *what);

// A count of at least 1 and at most 0xFFFFFFFF; 'what' names it.
std::uint32_t ParseCount(const std::string &text, const char *what);

// An optional --duration: 0 when the text is empty.
std::uint64_t ParseOptionalDuration(const std::string &text);

// How a command that runs on ends: Ctrl+C, Ctrl+Break or the console
// closing, or the end of its duration (0: none).
class UntilStopped {
public:
    explicit UntilStopped(std::uint64_t duration);
    ~UntilStopped();
    UntilStopped(const UntilStopped &) = delete;
    UntilStopped &operator=(const UntilStopped &) = delete;

    // Waits for the interval, or less when the duration ends first; false
    // once it is time to stop.
    bool Wait(std::uint64_t interval) const;

private:
    std::uint64_t duration_;
    std::uint64_t start_;
};

}  // namespace pelmora::tool
