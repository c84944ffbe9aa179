// The config parser built for the host, with the address and undefined-
// behaviour sanitizers, fed mutations of good and bad config files without
// libFuzzer. The checks are the fuzz target's own (fuzz/fuzz_sim_config.cpp,
// linked in): every result must keep the parser's promises, and a broken
// one aborts the run. Deterministic: the same inputs each run.
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "config_cases.h"
#include "sim/config.h"

// The fuzz target's entry: parses the bytes and checks the result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

using namespace pelmora::sim;

namespace {

uint32_t g_state = 12345;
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
        size_t at = text.empty() ? 0 : Next() % (text.size() + 1);
        switch (Next() % 5) {
        case 0: if (at < text.size()) text[at] = static_cast<char>(Next()); break;
        case 1: text.insert(at, kPieces[Next() % (sizeof kPieces / sizeof kPieces[0])]); break;
        case 2: text.erase(at, Next() % 8); break;
        case 3: text.insert(at, 1, '\0'); break;
        default: text += text.substr(at, Next() % 64); break;
        }
    }
    return text;
}

long g_accepted = 0;

void ParseAndCheck(const std::string &text)
{
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    Config config;
    ConfigError error;
    g_accepted += ParseConfig(text.data(), text.size(), &config, &error);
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
    for (const std::string &seed : seeds) {
        ParseAndCheck(seed);
        ++runs;
    }
    for (int i = 0; i < 50000; ++i) {
        std::string text = seeds[Next() % seeds.size()];
        int rounds = 1 + Next() % 3;
        for (int r = 0; r < rounds; ++r)
            text = Mutate(text);
        ParseAndCheck(text);
        ++runs;
    }
    // A broken promise has aborted the run before this line.
    printf("%ld inputs parsed (%ld accepted), 0 broken promises\n", runs, g_accepted);
    return 0;
}
