// Pelmora_Init on the desktop setting against the model of the guide's
// rules (search_model.h), over registries generated from fixed seeds: any
// number of installations, names with and without numbers, ties, numbers
// past 32 bits, Path values missing, empty, long, unterminated or followed
// by junk, folders whose provider loads, does not exist, or lacks an
// export. The status, the version keys opened in order, the provider paths
// loaded and the provider chosen must be the model's. A failure prints its
// seed and the registry; PELMORA_MODEL_SEED=<n> runs that seed alone.
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "locate/search_fixture.h"
#include "locate/search_model.h"

namespace {

// The registries checked in every run: seeds 1 to this.
constexpr std::uint32_t kRegistries = 1000;

// The longest path Wine's LoadLibraryA loads, in characters: 260, and 261
// fails with ERROR_FILENAME_EXCED_RANGE (the guide gives Windows's own
// limit as 259). Padded paths reach either side of it.
constexpr std::size_t kLongestLoadedPath = 260;

// A small generator of our own, so that a seed means the same registry on
// every platform and library.
class Random {
public:
    explicit Random(std::uint32_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint32_t Next()
    {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return static_cast<std::uint32_t>((state_ * 0x2545F4914F6CDD1Dull) >> 32);
    }
    int Below(int n) { return static_cast<int>(Next() % static_cast<std::uint32_t>(n)); }
    bool Percent(int p) { return Below(100) < p; }
    template <typename T>
    const T &Pick(const std::vector<T> &items)
    {
        return items[static_cast<size_t>(Below(static_cast<int>(items.size())))];
    }

private:
    std::uint64_t state_;
};

// What a Path names: a stand-in's folder (by its identity), or nothing
// that loads.
struct Installation {
    search_model::Subkey subkey;
    std::string variant;  // "locate-high", "locate-mid", "locate-low", "no-size", or ""
};

struct Registry {
    bool runtimeKey = true;
    std::vector<Installation> installations;
};

std::string Number(Random &r)
{
    switch (r.Below(12)) {
    case 0: return std::to_string(10 + r.Below(3));
    case 1:  // past 32 bits, or at their end
        return r.Pick(std::vector<std::string>{"99999999999", "2147483648", "2147483647",
                                               "4294967297"});
    case 2: return "-" + std::to_string(1 + r.Below(2));
    default: return std::to_string(r.Below(5));  // 0 to 4: ties are common
    }
}

// A deep registry's names all have a major number other than 0, so that its
// tries may reach the last kept rows, negative versions among them, and
// few versions among many names, so that the sixteen kept cut through ties.
std::string Name(Random &r, bool deep)
{
    if (deep)
        return r.Pick(std::vector<std::string>{"", " ", "\t"}) +
               r.Pick(std::vector<std::string>{"1", "+2", "-1", "-2"}) +
               r.Pick(std::vector<std::string>{"", ".0", ".0.0", ".", "..", "x", "b", ".1"});
    if (r.Percent(12))
        return r.Pick(std::vector<std::string>{"beta", "rc", "x1", ".5.2", "-", "..3", "v2"});
    std::string name = Number(r);
    int pieces = r.Below(4);
    for (int i = 0; i < pieces; ++i)
        name += (r.Percent(10) ? ".." : ".") + Number(r);
    if (r.Percent(10))
        name += r.Pick(std::vector<std::string>{"b", "x", " beta", ".", "-rc"});
    if (r.Percent(5))
        name = r.Pick(std::vector<std::string>{" ", "+", "0"}) + name;
    return name;
}

bool Listed(const Registry &registry, const std::string &name)
{
    auto fold = [](std::string s) {
        for (char &c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    for (const Installation &i : registry.installations)
        if (fold(i.subkey.name) == fold(name))
            return true;
    return false;
}

// A deep registry's installations mostly do not load, so that its tries go
// far down the table.
void SetPath(Random &r, Installation &installation, const std::string &programFolder, bool deep)
{
    search_model::Subkey &s = installation.subkey;
    s.hasPath = true;
    int kind = deep && r.Percent(94) ? 14 : r.Below(100);
    if (kind < 8) {
        s.hasPath = false;
    } else if (kind < 12) {
        s.path = "";
    } else if (kind < 14) {
        s.path = std::string(1, '\0');
    } else if (kind < 26) {
        s.path = "C:\\absent\\" + std::to_string(r.Below(100));
    } else if (kind < 29) {
        s.path = programFolder + "standin";  // a folder without a provider
    } else if (kind < 33) {
        s.path = "C:\\" + std::string(static_cast<size_t>(258 + r.Below(40)), 'p');
    } else if (kind < 36) {
        installation.variant = "locate-mid";
        s.path = "standin\\locate-mid";  // relative: the plain library search
    } else {
        installation.variant =
            r.Pick(std::vector<std::string>{"locate-high", "locate-mid", "locate-low", "no-size"});
        s.path = programFolder + "standin\\" + installation.variant;
        if (r.Percent(12)) {
            // Padded with "\." to about the longest path the loader takes,
            // and to the 260 bytes the search reads.
            size_t target = static_cast<size_t>(242 + r.Below(20));
            while (s.path.size() + 2 <= target)
                s.path += "\\.";
        }
        if (r.Percent(30))
            s.path += "\\";
        if (r.Percent(8))
            for (char &c : s.path)
                c = c == '\\' ? '/' : c;
        int end = r.Below(10);
        if (end < 4)
            s.path += std::string(1, '\0');  // terminated, as REG_SZ is
        else if (end < 5)
            s.path += std::string(1, '\0') + "junk";
        // otherwise unterminated
    }
}

Registry Generate(std::uint32_t seed, const std::string &programFolder)
{
    Random r(seed);
    Registry registry;
    registry.runtimeKey = !r.Percent(3);
    const bool deep = r.Percent(20);
    int count;
    int size = r.Below(100);
    if (deep)
        count = 16 + r.Below(9);
    else if (size < 5)
        count = 0;
    else if (size < 65)
        count = 1 + r.Below(6);
    else if (size < 88)
        count = 7 + r.Below(10);
    else
        count = 17 + r.Below(8);
    for (int i = 0; i < count; ++i) {
        Installation installation;
        for (int attempt = 0; attempt < 20; ++attempt) {
            installation.subkey.name = Name(r, deep);
            if (!Listed(registry, installation.subkey.name))
                break;
        }
        if (Listed(registry, installation.subkey.name))
            continue;
        SetPath(r, installation, programFolder, deep);
        registry.installations.push_back(installation);
    }
    return registry;
}

std::string Printable(const std::string &bytes)
{
    std::string text;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, c == '\\' ? "\\\\" : "\\x%02X", c);
            text += escape;
        }
    }
    return text;
}

std::string Describe(const Registry &registry)
{
    if (!registry.runtimeKey)
        return "no run-time key\n";
    std::string text = "run-time key with " + std::to_string(registry.installations.size()) +
                       " subkeys, in enumeration order:\n";
    for (const Installation &i : registry.installations) {
        text += "  \"" + Printable(i.subkey.name) + "\": ";
        text += i.subkey.hasPath ? "Path of " + std::to_string(i.subkey.path.size()) +
                                       " bytes \"" + Printable(i.subkey.path) + "\""
                                 : "no Path";
        text += i.variant.empty() ? "\n" : " (" + i.variant + ")\n";
    }
    return text;
}

class SearchModel : public DesktopSearch {
protected:
    // Checks one registry; returns false, having said why, when
    // Pelmora_Init disagrees with the model.
    bool Check(std::uint32_t seed)
    {
        Restart();
        const Registry registry = Generate(seed, ProgramFolder());
        if (registry.runtimeKey)
            reg().AddRuntimeKey();
        std::vector<search_model::Subkey> subkeys;
        for (const Installation &i : registry.installations) {
            subkeys.push_back(i.subkey);
            if (!registry.runtimeKey)
                continue;  // the fake would create the key above a version
            if (i.subkey.hasPath)
                reg().AddVersion(i.subkey.name, i.subkey.path);
            else
                reg().AddVersion(i.subkey.name);
        }

        // What the system does with a path: the variant says what its folder
        // holds, and a path longer than the loader takes does not load.
        std::vector<std::string> expectedLoads;
        const search_model::Outcome expected = search_model::Predict(
            registry.runtimeKey, subkeys, [](unsigned char) { return false; },
            [&](std::size_t index, const std::string &path) {
                expectedLoads.push_back(path);
                const std::string &variant = registry.installations[index].variant;
                if (variant.empty() || path.size() > kLongestLoadedPath)
                    return search_model::Load::DoesNotLoad;
                return variant == "no-size" ? search_model::Load::LacksExport
                                            : search_model::Load::Loads;
            });
        std::vector<std::string> expectedTries;
        for (std::size_t index : expected.tries)
            expectedTries.push_back(registry.installations[index].subkey.name);
        const std::string expectedIdentity =
            expected.status == 0
                ? registry.installations[static_cast<size_t>(expected.chosen)].variant
                : "";

        const int status = Pelmora_Init();
        ++outcomes_[status];
        const std::vector<std::string> tries = reg().OpenedVersions();
        const std::vector<std::string> loads = ProviderLoads();
        const std::string identity = LoadedIdentity();
        const bool held =
            reg().OpenKeys() != 0 || rec().OutstandingBlocks() != 0 || reg().badCloses != 0;
        if (status == expected.status && tries == expectedTries && loads == expectedLoads &&
            identity == expectedIdentity && !held)
            return true;

        auto join = [](const std::vector<std::string> &names) {
            std::string text;
            for (const std::string &n : names)
                text += (text.empty() ? "\"" : ", \"") + Printable(n) + "\"";
            return text.empty() ? std::string("none") : text;
        };
        ADD_FAILURE() << "seed " << seed << " (PELMORA_MODEL_SEED=" << seed << ")\n"
                      << Describe(registry) << "Pelmora_Init returned " << status << " after trying "
                      << join(tries) << ", loading " << join(loads) << ", provider \"" << identity
                      << "\"" << (held ? "; a key or a buffer was left held" : "")
                      << "\nthe model says " << expected.status << " after trying "
                      << join(expectedTries) << ", loading " << join(expectedLoads)
                      << ", provider \"" << expectedIdentity << "\"";
        return false;
    }

    std::map<int, int> outcomes_;  // registries by the status Pelmora_Init returned
};

TEST_F(SearchModel, PelmoraInitChoosesWhatTheDocumentedRulesChoose)
{
    std::uint32_t first = 1;
    std::uint32_t count = kRegistries;
    if (const char *one = std::getenv("PELMORA_MODEL_SEED")) {
        first = static_cast<std::uint32_t>(std::strtoul(one, nullptr, 10));
        count = 1;
    }
    // Held for the whole run, so that each Pelmora_Init's load and
    // Pelmora_Uninit's free of it only count a reference: it is the dearest
    // load of all under Wine, and each search still binds it afresh.
    HMODULE registryLibrary = LoadLibraryA("advapi32.dll");
    const auto start = std::chrono::steady_clock::now();
    int failures = 0;
    std::uint32_t checked = 0;
    for (std::uint32_t seed = first; seed < first + count && failures < 5; ++seed, ++checked)
        failures += Check(seed) ? 0 : 1;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string statuses;
    for (const auto &outcome : outcomes_)
        statuses += (statuses.empty() ? "" : ", ") + std::to_string(outcome.second) + " of " +
                    std::to_string(outcome.first);
    std::printf("[ figure   ] %u random registries checked against the model in %.1f s "
                "(statuses: %s)\n",
                checked, seconds, statuses.c_str());
    FreeLibrary(registryLibrary);
}

}  // namespace
