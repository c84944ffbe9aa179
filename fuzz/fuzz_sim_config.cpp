// The simulator's config parser on any bytes. A refusal names a line the
// text has and a reason, and formats into any buffer size truncated and
// terminated; an accepted config keeps every limit the format sets, and
// written out again in the format's own terms it parses to the same
// devices and the same data folder, so that what was accepted is what the
// text says. Input: the file's bytes, exactly (no terminator).
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sim/config.h"
#include "support/check.h"

using namespace pelmora::sim;

namespace {

// The config in the format's plainest form: one device a line in its
// order, and the folder quoted unless it holds a quote (and then, having
// come from an unquoted line, it has no '#' and no blanks around it).
std::string Written(const Config &config)
{
    std::string text;
    if (config.dataFolder[0] != '\0') {
        const std::string folder = config.dataFolder;
        text += folder.find('"') == std::string::npos ? "data-folder \"" + folder + "\"\n"
                                                      : "data-folder " + folder + "\n";
    }
    for (int i = 0; i < config.deviceCount; ++i) {
        const Device &d = config.devices[i];
        text += std::to_string(d.number) + " " + d.name + " " + std::to_string(d.size) + "\n";
    }
    return text;
}

void CheckRefusal(const std::string &text, const ConfigError &error)
{
    long lines = 1;
    for (char c : text)
        lines += c == '\n';
    FUZZ_CHECK(error.line >= 0 && error.line <= lines, "line %d of a text of %ld", error.line, lines);
    const std::size_t reason = strnlen(error.reason, kReasonMax);
    FUZZ_CHECK(reason > 0 && reason < kReasonMax, "a reason of %zu bytes", reason);

    const char file[] = "C:\\rig\\pelmora-sim.ini";
    const std::string full = error.line > 0 ? std::string(file) + ", line " +
                                                  std::to_string(error.line) + ": " + error.reason
                                            : std::string(file) + ": " + error.reason;
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, full.size() / 2 + 1, full.size(),
                             full.size() + 1}) {
        std::vector<char> buffer(size, 'Q');
        const char *result = FormatConfigError(file, error, buffer.data(), size);
        FUZZ_CHECK(result == buffer.data(), "another buffer returned");
        const std::size_t length = strnlen(buffer.data(), size);
        FUZZ_CHECK(length < size && full.compare(0, length, buffer.data()) == 0 &&
                       length == std::min(full.size(), size - 1),
                   "\"%s\" in %zu bytes; the whole is \"%s\"", buffer.data(), size, full.c_str());
    }
}

void CheckAccepted(const Config &config)
{
    FUZZ_CHECK(config.deviceCount >= 1 && config.deviceCount <= kDeviceMax, "%d devices",
               config.deviceCount);
    std::set<int> numbers;
    std::set<std::string> names;
    unsigned long long total = 0;
    for (int i = 0; i < config.deviceCount; ++i) {
        const Device &d = config.devices[i];
        const std::size_t length = strnlen(d.name, sizeof d.name);
        FUZZ_CHECK(d.number >= kDeviceNumberMin && d.number <= kDeviceNumberMax, "number %d",
                   d.number);
        FUZZ_CHECK(length >= 1 && length <= kNameMax, "a name of %zu bytes", length);
        for (std::size_t k = 0; k < length; ++k) {
            unsigned char c = static_cast<unsigned char>(d.name[k]);
            FUZZ_CHECK(c > ' ' && c != '#' && c != 0x7F, "byte 0x%02X in a name", c);
        }
        FUZZ_CHECK(d.size >= kDeviceSizeMin && d.size <= kDeviceSizeMax, "size %u", d.size);
        FUZZ_CHECK(numbers.insert(d.number).second, "number %d twice", d.number);
        FUZZ_CHECK(names.insert(d.name).second, "name %s twice", d.name);
        FUZZ_CHECK(FindDeviceByNumber(config, d.number) == i && FindDeviceByName(config, d.name) == i,
                   "device %d not found where it is", i);
        total += d.size;
    }
    FUZZ_CHECK(total <= kTotalSizeMax, "%llu bytes in all", total);
    const std::size_t folder = strnlen(config.dataFolder, kPathMax);
    FUZZ_CHECK(folder < kPathMax, "an unterminated data folder");
    FUZZ_CHECK((config.dataFolderLine == 0) == (folder == 0), "folder of %zu bytes from line %d",
               folder, config.dataFolderLine);
    for (std::size_t k = 0; k < folder; ++k) {
        unsigned char c = static_cast<unsigned char>(config.dataFolder[k]);
        FUZZ_CHECK((c >= 0x20 || c == '\t') && c != 0x7F, "byte 0x%02X in the folder", c);
    }

    const std::string again = Written(config);
    Config reread;
    ConfigError error;
    FUZZ_CHECK(ParseConfig(again.data(), again.size(), &reread, &error),
               "written out again it is refused: %s\n%s", error.reason, again.c_str());
    FUZZ_CHECK(Written(reread) == again, "written out again it reads as\n%s\nnot\n%s",
               Written(reread).c_str(), again.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    // Exactly the text's bytes, no terminator: a read past them is caught.
    std::vector<char> exact(text.begin(), text.end());
    Config config;
    ConfigError error;
    std::memset(&error, 'E', sizeof error);
    if (ParseConfig(exact.empty() ? nullptr : exact.data(), exact.size(), &config, &error))
        CheckAccepted(config);
    else
        CheckRefusal(text, error);
    return 0;
}
