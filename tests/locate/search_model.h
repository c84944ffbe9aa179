// A model of the desktop Pelmora_Init as the guide describes it, written to
// be read, not to be fast: ordinary strings, C's strtoll, a stable sort of
// every subkey. It shares no code with the library. The search-model test
// holds Pelmora_Init to it over generated registries under Wine, and the
// host fuzzers hold the parsers and the search to it. Free of Windows
// headers, so that it builds on either side.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace search_model {

struct Version {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// C's strtol in base 10 with a 32-bit long: strtoll, clamped to 32 bits.
int ReadNumber(const std::string &text);

// A version subkey's name: the major number read from the start of the
// whole name, minor and patch from the start of its second and third
// non-empty pieces between dots. A number whose piece is missing keeps the
// value it has in start.
Version ParseName(const std::string &name, Version start = {});

// Whether a byte is the lead byte of a double-byte character in the code
// page the model runs under.
using LeadByteTest = std::function<bool(unsigned char)>;

// The provider path of a "Path" value's text: the text runs to its first
// zero byte; an empty text gives "" (nothing to load). "\gaverth.dll" is
// appended unless the text's last character is a backslash, the characters
// read from the start of the text.
std::string ProviderPath(const std::string &text, const LeadByteTest &isLead);

// A drive and a separator, or two separators (UNC): loaded with the
// provider's folder searched for its imports.
bool IsAbsolute(const std::string &path);

struct Subkey {
    std::string name;
    bool hasPath = false;
    std::string path;  // the value's bytes, exactly as stored
};

enum class Load { Loads, DoesNotLoad, LacksExport };

struct Outcome {
    int status = 0;
    std::vector<std::size_t> tries;  // subkeys whose version key is opened, in order
    int chosen = -1;                 // the subkey whose provider loaded, or -1
};

// A "Path" value holds at most this many bytes for the search to read it.
inline constexpr std::size_t kPathValueBytes = 260;

// Pelmora_Init on a desktop system whose run-time key (when runtimeKey)
// holds these subkeys in enumeration order. load says what loading the
// provider path composed for a subkey does.
Outcome Predict(bool runtimeKey, const std::vector<Subkey> &subkeys, const LeadByteTest &isLead,
                const std::function<Load(std::size_t subkey, const std::string &providerPath)> &load);

}  // namespace search_model
