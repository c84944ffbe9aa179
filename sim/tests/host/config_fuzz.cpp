// The config parser built for the host, with the address and undefined-
// behaviour sanitizers, fed mutations of good and bad config files. Every
// result must keep the parser's promises: a config within the limits, or a
// reason with a line that exists. Deterministic: the same inputs each run.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "sim/config.h"
#include "config_cases.h"

using namespace pelmora::sim;

namespace {

// Must not start at 0: the shifts and XORs below would then return 0 for ever.
uint32_t g_state = 12345;
// A 32-bit xorshift generator. Each call moves the shared state on, so adding, dropping or
// reordering calls changes the inputs that follow.
uint32_t Next()
{
    g_state ^= g_state << 13;
    g_state ^= g_state >> 17;
    g_state ^= g_state << 5;
    return g_state;
}

const char *const kPieces[] = {"#", "\n", "\r\n", " ", "\t", "0x", "-", "+", "data-folder ",
                               "\"", "32767", "-32768", "65536", "67108864", "0x4000000",
                               "99999999999", "daq1", "\xEF\xBB\xBF", "\x01", "\x7F", "\xFF"};

std::string Mutate(std::string text)
{
    int edits = 1 + Next() % 4;
    for (int e = 0; e < edits; ++e) {
        // The position may be one past the last byte, so that edits can append: 5 bytes give 0 to
        // 5. Overwriting has to rule that end position out; insert, erase and substr accept it.
        size_t at = text.empty() ? 0 : Next() % (text.size() + 1);
        switch (Next() % 5) {
        case 0: if (at < text.size()) text[at] = static_cast<char>(Next()); break;
        case 1: text.insert(at, kPieces[Next() % (sizeof kPieces / sizeof kPieces[0])]); break;
        case 2: text.erase(at, Next() % 8); break;
        // The count-and-character form is needed here: the string "\0" would count as empty and
        // insert nothing.
        case 3: text.insert(at, 1, '\0'); break;
        default: text += text.substr(at, Next() % 64); break;
        }
    }
    return text;
}

int g_failures = 0;
long g_accepted = 0;
void Check(bool ok, const char *what, const std::string &text)
{
    if (ok)
        return;
    // Failures after the tenth are still counted, though not printed, so the summary and the exit
    // code take in all of them.
    if (++g_failures <= 10)
        fprintf(stderr, "broken promise: %s, input of %zu bytes\n", what, text.size());
}

void ParseAndCheck(const std::string &text)
{
    // Exactly the text's bytes on the heap, no terminator: a read past the
    // end is a sanitizer error.
    std::vector<char> exact(text.begin(), text.end());
    Config config;
    ConfigError error;
    bool ok = ParseConfig(exact.data(), exact.size(), &config, &error);
    if (!ok) {
        size_t lines = 1;
        for (char c : text)
            lines += c == '\n';
        Check(error.line >= 0 && static_cast<size_t>(error.line) <= lines, "line exists", text);
        // A length equal to kReasonMax means that no terminator was found within the buffer.
        Check(strnlen(error.reason, kReasonMax) > 0 && strnlen(error.reason, kReasonMax) < kReasonMax,
              "reason", text);
        return;
    }
    ++g_accepted;
    Check(config.deviceCount >= 1 && config.deviceCount <= kDeviceMax, "device count", text);
    std::set<int> numbers;
    std::set<std::string> names;
    // 64 devices of 67108864 bytes would add up to 2^32, which a 32-bit sum would wrap to 0 and
    // let through.
    unsigned long long total = 0;
    for (int i = 0; i < config.deviceCount; ++i) {
        const Device &d = config.devices[i];
        size_t length = strnlen(d.name, sizeof d.name);
        Check(d.number >= kDeviceNumberMin && d.number <= kDeviceNumberMax, "number", text);
        Check(length >= 1 && length <= kNameMax, "name length", text);
        for (size_t k = 0; k < length; ++k) {
            // Unsigned, so that UTF-8 bytes pass the test: 0xC2 is 194 here but -62 as a signed
            // char, which is below the space.
            unsigned char c = static_cast<unsigned char>(d.name[k]);
            Check(c > ' ' && c != '#' && c != 0x7F, "name byte", text);
        }
        Check(d.size >= kDeviceSizeMin && d.size <= kDeviceSizeMax, "size", text);
        Check(numbers.insert(d.number).second, "unique number", text);
        Check(names.insert(d.name).second, "unique name", text);
        // Both look-ups must lead back to this same index, so one that finds another device, or
        // none, is caught.
        Check(FindDeviceByNumber(config, d.number) == i && FindDeviceByName(config, d.name) == i,
              "look-up", text);
        total += d.size;
    }
    Check(total <= kTotalSizeMax, "total size", text);
    // The line number and the path must agree: either both are set or neither is.
    Check((config.dataFolderLine == 0) == (config.dataFolder[0] == '\0'), "data folder", text);
    Check(strnlen(config.dataFolder, kPathMax) < kPathMax, "data folder length", text);
}

}  // namespace

int main()
{
    std::vector<std::string> seeds = {
        "3 pump 100",
        "\xEF\xBB\xBF# rig\r\n 7\tpump\t0x100 # p\r\n-3 valve 1#x\r\n",
        "data-folder \"D:\\a # b\"\n1 a 1\n2 b 0x10\n",
        "-32768 lo 1\n32767 hi 67108864\ndata-folder C:\\x y\\z  # c\n",
        NumberedDevices(64, "16"),
        NumberedDevices(4, "67108864"),
    };
    for (const BadConfig &c : BadConfigs())
        seeds.push_back(c.text);
    long runs = 0;
    // Each seed runs once unchanged before the mutations, so the plain good and bad files are
    // covered whatever the generator picks.
    for (const std::string &seed : seeds) {
        ParseAndCheck(seed);
        ++runs;
    }
    for (int i = 0; i < 50000; ++i) {
        std::string text = seeds[Next() % seeds.size()];
        // One to three rounds of one to four edits each, so an input is at most 12 edits away from
        // its seed.
        int rounds = 1 + Next() % 3;
        for (int r = 0; r < rounds; ++r)
            text = Mutate(text);
        ParseAndCheck(text);
        ++runs;
    }
    printf("%ld inputs parsed (%ld accepted), %d broken promises\n", runs, g_accepted,
           g_failures);
    return g_failures == 0 ? 0 : 1;
}
