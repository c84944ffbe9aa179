// The desktop setting through the seam: binding the registry functions, the
// three phases of the installation search against a fake registry, and the
// order in which installations are tried.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "locate/search_fixture.h"
#include "search.h"
#include "system_api.h"

namespace {

// The order counts as much as the names. The binding tests compare the recorded look-ups with this
// whole list, or with a leading part of it, so a reordered binding fails them even if it binds the
// same five functions.
const std::vector<std::string> kRegistryFunctions = {
    "RegOpenKeyExA", "RegQueryInfoKeyA", "RegEnumKeyExA", "RegQueryValueExA", "RegCloseKey",
};

// One version subkey: its name and, unless absent, its "Path" bytes.
struct Sub {
    std::string name;
    // Keeps an absent value apart from an empty one: NoPath adds a subkey with no "Path" at all,
    // while WithPath(name, "") adds a value of zero bytes. The search must go on to the next
    // version in both cases.
    bool hasPath;
    // Raw value data, not a C string. No zero is added for the caller, so a test that wants a
    // terminator, or a zero in the middle, has to put it into the string itself.
    std::string path;
};
Sub NoPath(const std::string &name) { return {name, false, ""}; }
Sub WithPath(const std::string &name, const std::string &path) { return {name, true, path}; }

class Bind : public DesktopSearch {};

TEST_F(Bind, LoadsTheRegistryLibraryAtRunTimeAndBindsFiveFunctionsInOrder)
{
    EXPECT_EQ(Pelmora_Init(), StatusRuntimeNotRegistered);  // no run-time key
    EXPECT_EQ(rec().Texts(SeamFunction::Load), std::vector<std::string>{"advapi32.dll"});
    // calls[0] is the query of the environment, so the load of the library is the second recorded
    // seam call. Another seam call made before the load would shift this index.
    HMODULE advapi = rec().calls[1].module;
    ASSERT_NE(advapi, nullptr);
    EXPECT_EQ(pelmora::g_registryApi.module, advapi);
    EXPECT_EQ(rec().Texts(SeamFunction::Lookup), kRegistryFunctions);
    for (const SeamCall &c : rec().calls) {
        if (c.function == SeamFunction::Lookup) {
            EXPECT_EQ(c.module, advapi) << c.text;
        }
    }
    // The attempt fails only after the binding is complete, and a complete binding outlives a
    // failed search, so no free may be recorded.
    EXPECT_EQ(rec().Count(SeamFunction::Free), 0u);
}

// No Restart is needed between the passes, because each failed binding must free the library and
// clear the module, which leaves the next pass to load it anew. A pass that kept the library would
// upset the ones after it.
TEST_F(Bind, EachMissingFunctionStopsTheBindingAndFreesTheLibrary)
{
    for (size_t missing = 0; missing < kRegistryFunctions.size(); ++missing) {
        SCOPED_TRACE(kRegistryFunctions[missing]);
        // Clearing the calls makes the counts below those of one pass, and puts the load at
        // calls[1] again.
        rec().calls.clear();
        rec().shouldFail = [missing](const SeamCall &c) {
            return c.function == SeamFunction::Lookup && c.text == kRegistryFunctions[missing];
        };
        EXPECT_EQ(Pelmora_Init(), StatusEntryPointMissing);
        // The failed look-up is recorded too, hence the + 1. With missing = 2 the expected list is
        // RegOpenKeyExA, RegQueryInfoKeyA and RegEnumKeyExA: the binding must stop there and not
        // ask for the last two.
        std::vector<std::string> expected(kRegistryFunctions.begin(),
                                          kRegistryFunctions.begin() + missing + 1);
        EXPECT_EQ(rec().Texts(SeamFunction::Lookup), expected);
        ASSERT_EQ(rec().Count(SeamFunction::Free), 1u);
        // The free has to be the very last seam call, and of the module that was loaded in this
        // pass; a look-up after it would use a library that is already gone.
        EXPECT_EQ(rec().calls.back().function, SeamFunction::Free);
        EXPECT_EQ(rec().calls.back().module, rec().calls[1].module);
        EXPECT_EQ(pelmora::g_registryApi.module, nullptr);
        EXPECT_EQ(GetModuleHandleA("advapi32.dll"), nullptr);
        EXPECT_TRUE(reg().calls.empty());
    }
}

// With no module there is nothing to look up in and nothing to give back, so both counts must stay
// at zero and the registry must not be touched.
TEST_F(Bind, ARegistryLibraryThatDoesNotLoadIsLoadLibraryFailed)
{
    rec().shouldFail = [](const SeamCall &c) { return c.function == SeamFunction::Load; };
    EXPECT_EQ(Pelmora_Init(), StatusLoadLibraryFailed);
    EXPECT_EQ(rec().Count(SeamFunction::Lookup), 0u);
    EXPECT_EQ(rec().Count(SeamFunction::Free), 0u);
    EXPECT_EQ(pelmora::g_registryApi.module, nullptr);
    EXPECT_TRUE(reg().calls.empty());
}

// The recorder is not cleared between the attempts, so all counts here are running totals: one
// load and five look-ups after two attempts, then two and ten once Pelmora_Uninit has forced a new
// binding.
TEST_F(Bind, AFailedSearchKeepsTheLibraryForTheNextAttemptAndOneUninitFreesIt)
{
    reg().AddRuntimeKey();
    EXPECT_EQ(Pelmora_Init(), StatusProviderFileNotFound);
    EXPECT_NE(pelmora::g_registryApi.module, nullptr);
    EXPECT_NE(GetModuleHandleA("advapi32.dll"), nullptr);
    // The next attempt searches again with the library it finds loaded.
    EXPECT_EQ(Pelmora_Init(), StatusProviderFileNotFound);
    EXPECT_EQ(rec().Count(SeamFunction::Load), 1u);
    EXPECT_EQ(rec().Count(SeamFunction::Lookup), 5u);
    // One open of the run-time key for each attempt. This shows that the second attempt really
    // searched again and did not just return the status of the first.
    EXPECT_EQ(reg().Count(RegFunction::Open), 2u);
    EXPECT_EQ(Pelmora_Uninit(), StatusOk);
    EXPECT_EQ(rec().Count(SeamFunction::Free), 1u);
    EXPECT_EQ(pelmora::g_registryApi.module, nullptr);
    // One load, one free: nothing of ours keeps it in the process.
    EXPECT_EQ(GetModuleHandleA("advapi32.dll"), nullptr);
    // After Pelmora_Uninit the library is loaded and bound afresh.
    EXPECT_EQ(Pelmora_Init(), StatusProviderFileNotFound);
    EXPECT_EQ(rec().Count(SeamFunction::Load), 2u);
    EXPECT_EQ(rec().Count(SeamFunction::Lookup), 10u);
}

class Search : public DesktopSearch {
protected:
    // The order of subs is the order in which the fake enumerates them, so a case can list the
    // highest version last. An empty list still creates the run-time key, which is a different
    // case from having no key.
    void Add(const std::vector<Sub> &subs)
    {
        reg().AddRuntimeKey();
        for (const Sub &s : subs) {
            if (s.hasPath)
                reg().AddVersion(s.name, s.path);
            else
                reg().AddVersion(s.name);
        }
    }
    // What every search must hold to, whatever its outcome.
    void ExpectSoundEnding(int status)
    {
        // Holds only for attempts that got past the binding, since it requires the registry
        // library to be still loaded. The provider table must have a module exactly when the
        // status is StatusOk, so a failed search may not leave one behind.
        ExpectNothingHeld();
        EXPECT_EQ(pelmora::g_providerTable.module.load() != nullptr, status == StatusOk);
        EXPECT_NE(pelmora::g_registryApi.module, nullptr) << "the search freed the registry library";
        for (const RegCall &c : reg().calls) {
            EXPECT_FALSE(c.otherArguments) << "an argument that should be null was passed";
            if (c.function == RegFunction::Open) {
                EXPECT_EQ(c.options, 0u);
                // An exact comparison, not a test for the two bits: both the run-time key and the
                // version keys must be opened with these rights and no more. Asking for write
                // access would fail here.
                EXPECT_EQ(c.access, static_cast<REGSAM>(KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS));
            }
        }
    }
};

TEST_F(Search, OutcomesOfTheEdgeCases)
{
    const std::string high = Folder("locate-high");
    const std::string low = Folder("locate-low");
    const std::string longPath = "C:\\" + std::string(258, 'p');  // 261 bytes with its zero
    // Matches on the subkey name, so the run-time key, which is opened under its full path, still
    // opens and only the named version key is refused.
    auto failOpenOf = [](const std::string &name) {
        return [name](const RegCall &c) { return c.function == RegFunction::Open && c.subKey == name; };
    };
    // The counter is behind a shared_ptr because std::function copies its target, and the copy
    // given to the fake must go on with the same count. The && makes only Enum calls count. With
    // two subkeys, calls 1 and 2 fill the table and call 3 reads the name again before the first
    // try. The count is not reset, so each case needs a predicate of its own.
    auto failNthEnum = [](int n) {
        auto seen = std::make_shared<int>(0);
        return [n, seen](const RegCall &c) { return c.function == RegFunction::Enum && ++*seen == n; };
    };
    const struct {
        const char *name;
        bool runtimeKey;
        std::vector<Sub> subs;
        std::function<bool(const RegCall &)> fail;
        int status;
        // A refused open counts as a try: when the key of 10.0 cannot be opened, the list is still
        // {"10.0"}. Versions that the search drops before opening their key do not appear.
        std::vector<std::string> tries;  // version keys opened, in order
        std::string identity;            // of the provider loaded on success
    } cases[] = {
        {"no run-time key", false, {}, nullptr, StatusRuntimeNotRegistered, {}, ""},
        {"run-time key refused", true, {WithPath("1.0", high)},
         [](const RegCall &c) { return c.function == RegFunction::Open; },
         StatusRuntimeNotRegistered, {}, ""},
        {"run-time key cannot be queried", true, {WithPath("1.0", high)},
         [](const RegCall &c) { return c.function == RegFunction::QueryInfo; },
         StatusRegistryReadError, {}, ""},
        {"no subkeys", true, {}, nullptr, StatusProviderFileNotFound, {}, ""},
        {"highest loads", true, {WithPath("9.0", low), WithPath("10.0", high)}, nullptr,
         StatusOk, {"10.0"}, "locate-high"},
        {"highest without Path", true, {WithPath("9.0", low), NoPath("10.0")}, nullptr,
         StatusOk, {"10.0", "9.0"}, "locate-low"},
        {"highest with an empty Path", true, {WithPath("9.0", low), WithPath("10.0", "")},
         nullptr, StatusOk, {"10.0", "9.0"}, "locate-low"},
        {"highest Path only a zero", true,
         {WithPath("9.0", low), WithPath("10.0", std::string(1, '\0'))}, nullptr, StatusOk,
         {"10.0", "9.0"}, "locate-low"},
        {"highest Path longer than 260 bytes", true,
         {WithPath("9.0", low), WithPath("10.0", longPath + std::string(1, '\0'))}, nullptr,
         StatusOk, {"10.0", "9.0"}, "locate-low"},
        {"highest folder without a provider", true,
         {WithPath("9.0", low), WithPath("10.0", Absent("10.0"))}, nullptr, StatusOk,
         {"10.0", "9.0"}, "locate-low"},
        {"highest Path unreadable", true, {WithPath("9.0", low), WithPath("10.0", high)},
         [](const RegCall &c) {
             // c.key holds the path of the version key, not just its name, so the name is searched
             // for within it. The query for 9.0 does not match and succeeds.
             return c.function == RegFunction::QueryValue && c.key.find("10.0") != std::string::npos;
         },
         StatusOk, {"10.0", "9.0"}, "locate-low"},
        {"highest key cannot be opened", true, {WithPath("9.0", low), WithPath("10.0", high)},
         failOpenOf("10.0"), StatusRegistryReadError, {"10.0"}, ""},
        {"a name cannot be read while filling the table", true,
         {WithPath("9.0", low), WithPath("10.0", high)}, failNthEnum(2),
         StatusRegistryReadError, {}, ""},
        {"a name cannot be read again before its try", true,
         {WithPath("9.0", low), WithPath("10.0", high)}, failNthEnum(3),
         StatusRegistryReadError, {}, ""},
        {"a name without a number is never tried", true,
         {WithPath("beta", high), WithPath("2.0", Absent("2.0"))}, nullptr,
         StatusProviderFileNotFound, {"2.0"}, ""},
        {".5.2 has no major number and is never tried", true,
         {WithPath(".5.2", high), WithPath("1", Absent("1"))}, nullptr,
         StatusProviderFileNotFound, {"1"}, ""},
        {"five that fail: the empty sixth row ends it", true,
         {WithPath("1", Absent("1")), WithPath("2", Absent("2")), WithPath("3", Absent("3")),
          WithPath("4", Absent("4")), WithPath("5", Absent("5"))},
         nullptr, StatusProviderFileNotFound, {"5", "4", "3", "2", "1"}, ""},
        {"a negative version after fifteen that fail is tried last", true,
         [&] {
             // Fifteen positive versions and -1 fill all sixteen rows of the table. That leaves no
             // empty row, which would otherwise end the search before it came to the negative
             // version, as the sixth row does in the case of five.
             std::vector<Sub> subs;
             for (int v = 1; v <= 15; ++v)
                 subs.push_back(WithPath(std::to_string(v), Absent(std::to_string(v))));
             subs.push_back(WithPath("-1", low));
             return subs;
         }(),
         nullptr, StatusOk,
         {"15", "14", "13", "12", "11", "10", "9", "8", "7", "6", "5", "4", "3", "2", "1", "-1"},
         "locate-low"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        if (c.runtimeKey)
            Add(c.subs);
        // A nullptr in the table becomes an empty std::function here, which stands for a run
        // without faults.
        reg().shouldFail = c.fail;
        int status = Pelmora_Init();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(reg().OpenedVersions(), c.tries);
        // The failing cases expect an empty identity, so this also checks that no provider stayed
        // loaded after them.
        EXPECT_EQ(LoadedIdentity(), c.identity);
        ExpectSoundEnding(status);
    }
}

TEST_F(Search, WithoutRunTimeKeyOnlyTheOpenIsMadeAndNothingAllocated)
{
    EXPECT_EQ(Pelmora_Init(), StatusRuntimeNotRegistered);
    // The open failed, so there is no key to query or to close; a second registry call of any kind
    // would be wrong.
    ASSERT_EQ(reg().calls.size(), 1u);
    EXPECT_EQ(reg().calls[0].function, RegFunction::Open);
    EXPECT_EQ(reg().calls[0].key, "HKLM");
    EXPECT_EQ(reg().calls[0].subKey, "Software\\Brenmark\\Dravex Run-Time");
    EXPECT_EQ(rec().Count(SeamFunction::Allocate), 0u);
}

TEST_F(Search, WithoutSubkeysTheRunTimeKeyIsClosedAndNothingAllocated)
{
    reg().AddRuntimeKey();
    EXPECT_EQ(Pelmora_Init(), StatusProviderFileNotFound);
    // The three calls are the open, the query that reports zero subkeys, and the close. The search
    // must stop before it allocates the name buffer, but not before it closes the key.
    ASSERT_EQ(reg().calls.size(), 3u);
    EXPECT_EQ(reg().calls[2].function, RegFunction::Close);
    EXPECT_EQ(reg().calls[2].key, FakeRegistry::kRuntimeKey);
    EXPECT_EQ(rec().Count(SeamFunction::Allocate), 0u);
    ExpectNothingHeld();
}

TEST_F(Search, VersionsAreTriedFromTheHighestInEveryEnumerationOrder)
{
    // std::next_permutation visits all six orders only when it starts from the sorted one. Sorted
    // as text, "9.5.1" comes last, while by number it is the lowest, so a search that compared the
    // names as strings would fail in every pass.
    std::vector<std::string> names = {"10.0", "10.0.2", "9.5.1"};  // sorted for permutations
    do {
        SCOPED_TRACE(names[0] + " " + names[1] + " " + names[2]);
        Restart();
        reg().AddRuntimeKey();
        for (const std::string &name : names)
            reg().AddVersion(name, Absent(name));
        EXPECT_EQ(Pelmora_Init(), StatusProviderFileNotFound);
        // The loads are compared rather than the opened keys, so each version must get as far as
        // its own folder before the next one is tried.
        EXPECT_EQ(ProviderLoads(),
                  (std::vector<std::string>{Absent("10.0.2") + "\\gaverth.dll",
                                            Absent("10.0") + "\\gaverth.dll",
                                            Absent("9.5.1") + "\\gaverth.dll"}));
        ExpectNothingHeld();
    } while (std::next_permutation(names.begin(), names.end()));
}

TEST_F(Search, EqualVersionsAreTriedInEnumerationOrder)
{
    // A part that is missing counts as zero, so "10" and "10.0.0" are the same version and only
    // their place in the list can decide. Both orders are run, since one alone could pass by a
    // tie-break on the text. "9" is listed first and must still come last.
    const std::vector<std::vector<std::string>> orders = {{"10", "10.0.0"}, {"10.0.0", "10"}};
    for (const auto &order : orders) {
        SCOPED_TRACE(order[0]);
        Restart();
        reg().AddRuntimeKey();
        reg().AddVersion("9", Absent("9"));
        for (const std::string &name : order)
            reg().AddVersion(name, Absent(name));
        EXPECT_EQ(Pelmora_Init(), StatusProviderFileNotFound);
        EXPECT_EQ(reg().OpenedVersions(), (std::vector<std::string>{order[0], order[1], "9"}));
    }
}

TEST_F(Search, MoreThanSixteenKeepTheSixteenHighest)
{
    // Twenty subkeys listed from the lowest up: the highest, last listed, is
    // tried first, and the sixteenth try is 5.
    auto twenty = [this](const std::string &highestPath) {
        // After 16.0 the sixteen rows are full. 17.0 to 20.0 must still get in, at the cost of 1.0
        // to 4.0, so the tries run from 20.0 down to 5.0.
        reg().AddRuntimeKey();
        for (int v = 1; v <= 19; ++v)
            reg().AddVersion(std::to_string(v) + ".0", Absent(std::to_string(v)));
        reg().AddVersion("20.0", highestPath);
    };
    twenty(Absent("20"));
    EXPECT_EQ(Pelmora_Init(), StatusProviderFileNotFound);
    std::vector<std::string> expected;
    for (int v = 20; v >= 5; --v)
        expected.push_back(std::to_string(v) + ".0");
    EXPECT_EQ(reg().OpenedVersions(), expected);
    ExpectNothingHeld();

    Restart();
    twenty(Folder("locate-high"));
    EXPECT_EQ(Pelmora_Init(), StatusOk);
    EXPECT_EQ(reg().OpenedVersions(), std::vector<std::string>{"20.0"});
    EXPECT_EQ(LoadedIdentity(), "locate-high");

    // Twenty names of one version: the first sixteen listed are kept and
    // tried in the order they were listed.
    Restart();
    reg().AddRuntimeKey();
    std::vector<std::string> same;
    for (int dots = 0; dots < 20; ++dots) {
        // Gives "5", "5.", "5.." and so on up to nineteen dots: twenty different key names that
        // all read as version 5.0.0. A later equal version must not push out an earlier one, so
        // the last four are dropped.
        same.push_back("5" + std::string(static_cast<size_t>(dots), '.'));
        reg().AddVersion(same.back(), Absent(std::to_string(dots)));
    }
    EXPECT_EQ(Pelmora_Init(), StatusProviderFileNotFound);
    EXPECT_EQ(reg().OpenedVersions(), std::vector<std::string>(same.begin(), same.begin() + 16));
    ExpectNothingHeld();
}

TEST_F(Search, PathTextIsBoundedByTheBytesTheRegistryReturned)
{
    // The fake leaves the buffer after the data as non-zero bytes, as a
    // registry may: the path must come from the data alone.
    const std::string full = "C:\\" + std::string(257, 'p');  // 260 bytes, no zero
    // The length 16 given for the second value is needed because a plain literal would end at its
    // inner zero: 11 bytes of path, the zero and "rest". The two long values fill the 260-byte
    // buffer exactly, one without a terminator and one with it as the last byte, so a read one
    // byte past the data would change the path that is loaded.
    const struct {
        const char *name;
        std::string data;
        std::string load;
    } cases[] = {
        {"no terminating zero", "C:\\absent\\bound", "C:\\absent\\bound\\gaverth.dll"},
        {"zero inside the data", std::string("C:\\absent\\z\0rest", 16), "C:\\absent\\z\\gaverth.dll"},
        {"260 bytes without a zero", full, full + "\\gaverth.dll"},
        {"259 bytes and a zero", full.substr(0, 259) + std::string(1, '\0'),
         full.substr(0, 259) + "\\gaverth.dll"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        reg().AddRuntimeKey();
        reg().AddVersion("1.0", c.data);
        EXPECT_EQ(Pelmora_Init(), StatusProviderFileNotFound);
        // The folders do not exist, so the load fails, but its recorded argument shows exactly
        // which bytes were taken for the path.
        EXPECT_EQ(ProviderLoads(), std::vector<std::string>{c.load});
        ExpectNothingHeld();
    }
}

// The registry calls and seam calls of one search, in the order they were
// made: "<function> <detail>".
std::vector<std::string> Trace(const SeamRecorder &rec, const FakeRegistry &reg)
{
    auto seamText = [](const SeamCall &c) -> std::string {
        switch (c.function) {
        case SeamFunction::Load:
            // Flags of zero print nothing, the expected flag prints as words, and any other value
            // prints as a number, so an unexpected flag shows up in the compared trace.
            return "load " + c.text +
                   (c.flags == LOAD_WITH_ALTERED_SEARCH_PATH ? " with its folder searched"
                    : c.flags != 0                          ? " with flags " + std::to_string(c.flags)
                                                            : "");
        case SeamFunction::Lookup: return "lookup " + c.text;
        case SeamFunction::Free: return "free library";
        case SeamFunction::Environment: return "environment " + c.text;
        case SeamFunction::Allocate: return "allocate " + std::to_string(c.bytes);
        case SeamFunction::Release: return "release";
        case SeamFunction::LeadByte: return "lead byte " + std::to_string(c.byte);
        }
        return "?";
    };
    // Cuts a key path down to its last part. Without a backslash, rfind returns npos, and npos + 1
    // wraps to 0, so the whole text is kept.
    auto shortKey = [](const std::string &key) { return key.substr(key.rfind('\\') + 1); };
    auto regText = [&](const RegCall &c) -> std::string {
        switch (c.function) {
        case RegFunction::Open: return "open " + c.subKey;
        case RegFunction::QueryInfo: return "query info " + shortKey(c.key);
        case RegFunction::Enum: return "enum " + std::to_string(c.index);
        // For a value query, subKey carries the name of the value, which gives lines such as
        // "query 10.0 Path".
        case RegFunction::QueryValue: return "query " + shortKey(c.key) + " " + c.subKey;
        case RegFunction::Close: return "close " + shortKey(c.key);
        }
        return "?";
    };
    std::vector<std::string> trace;
    // Merges two separate logs into one order. seamPosition is the number of seam calls made
    // before that registry call, so the seam calls up to it are written out first. In a desktop
    // start the open of the run-time key has position 7: the environment query, the load and five
    // look-ups go ahead of it.
    size_t next = 0;
    for (const RegCall &c : reg.calls) {
        for (; next < c.seamPosition; ++next)
            trace.push_back(seamText(rec.calls[next]));
        trace.push_back(regText(c));
    }
    // Writes out the seam calls made after the last registry call; for a successful start these
    // are the look-ups of the provider's exports.
    for (; next < rec.calls.size(); ++next)
        trace.push_back(seamText(rec.calls[next]));
    return trace;
}

TEST_F(Search, OneSearchStepByStep)
{
    // 9.0 listed first with a provider; 10.0 without "Path": the failed try
    // gives back its key and buffer before the next one starts, and the
    // ending releases everything before the provider's exports are bound.
    const std::string low = Folder("locate-low") + "\\";
    reg().AddRuntimeKey();
    reg().AddVersion("9.0", low);
    reg().AddVersion("10.0");
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    // The table keeps the index of a subkey and not its name, so "enum 1" comes again before the
    // try of 10.0. The path buffer adds 13 bytes to the folder: a separator, the 11 characters of
    // gaverth.dll and a zero, even though this folder already ends in a backslash. The lead byte
    // query is about the byte before that backslash, because in a double-byte code page a
    // backslash byte can be the second half of a character.
    std::vector<std::string> expected = {
        "environment OS",
        "load advapi32.dll",
        "lookup RegOpenKeyExA", "lookup RegQueryInfoKeyA", "lookup RegEnumKeyExA",
        "lookup RegQueryValueExA", "lookup RegCloseKey",
        "open Software\\Brenmark\\Dravex Run-Time",
        "query info Dravex Run-Time",
        "allocate 13",                          // the longest name, 3 bytes a unit, and its zero
        "enum 0", "allocate 4", "release",      // 9.0, parsed from a copy
        "enum 1", "allocate 5", "release",      // 10.0
        "enum 1", "open 10.0", "allocate 260", "query 10.0 Path",
        "close 10.0", "release",                // the failed try
        "enum 0", "open 9.0", "allocate 260", "query 9.0 Path",
        "allocate " + std::to_string(low.size() + 13),
        "lead byte " + std::to_string(static_cast<unsigned char>(low[low.size() - 2])),
        "load " + low + "gaverth.dll with its folder searched",
        "close 9.0",
        "release", "release", "release",        // name, value, path
        "close Dravex Run-Time",
    };
    for (const char *name : {"PeekBlockByName", "PokeBlockByName", "MemorySizeByName", "MMDPeekL",
                             "MMDPeekFS", "MMDPeekFD", "MMDPeekW", "MMDPeekB", "MMDPokeL",
                             "MMDPokeW", "MMDPokeB", "MMDPokeFS", "MMDPokeFD",
                             "MMDAQNumOfUserDevRegs"})
        expected.push_back(std::string("lookup ") + name);
    EXPECT_EQ(Trace(rec(), reg()), expected);
    EXPECT_EQ(LoadedIdentity(), "locate-low");
}

TEST_F(Search, RegistryCallsOfOneSuccessfulInit)
{
    // The highest of n installations loads: one open and one query of the
    // run-time key, n enumerations for the table, then one enumeration, one
    // open, one value query and one close for the try, and the final close.
    for (int n : {3, 20}) {
        SCOPED_TRACE(n);
        Restart();
        reg().AddRuntimeKey();
        for (int v = 1; v < n; ++v)
            reg().AddVersion(std::to_string(v) + ".0", Absent(std::to_string(v)));
        reg().AddVersion(std::to_string(n) + ".0", Folder("locate-high"));
        ASSERT_EQ(Pelmora_Init(), StatusOk);
        // 2 calls to open and query, n to fill the table, 4 for the try and 1 to close: 10 calls
        // for n = 3 and 27 for n = 20. The larger n exceeds the sixteen rows, so it also shows
        // that every subkey is read even when the table is full.
        EXPECT_EQ(reg().calls.size(), static_cast<size_t>(n + 7));
        EXPECT_EQ(reg().Count(RegFunction::Enum), static_cast<size_t>(n + 1));
        std::printf("[ figure   ] %d installations: %u registry calls in one Pelmora_Init\n", n,
                    static_cast<unsigned>(reg().calls.size()));
    }
}

}  // namespace

namespace {

// The steps an observer of the search is told, one line each.
std::vector<std::string> g_steps;

// Ignores its context pointer and appends to g_steps, so a test has to clear g_steps before the
// search it wants to observe.
void RecordStep(void *, const pelmora::SearchStep &step)
{
    using pelmora::SearchEvent;
    auto version = [&] {
        return step.version == nullptr ? std::string("-")
                                       : std::to_string(step.version->major) + "." +
                                             std::to_string(step.version->minor) + "." +
                                             std::to_string(step.version->patch);
    };
    // The value's bytes as the registry returned them, up to a terminator.
    auto text = [&] { return std::string(step.text, strnlen(step.text, step.textLength)); };
    switch (step.event) {
    case SearchEvent::RuntimeKeyOpened:
        g_steps.push_back("opened " + std::to_string(step.error));
        break;
    case SearchEvent::RuntimeKeyQueried:
        g_steps.push_back("queried " + std::to_string(step.subKeyCount) + " " +
                          std::to_string(step.longestName));
        break;
    case SearchEvent::NameRead:
        // A null name means that it could not be held, and is written as "(too long)"; building a
        // std::string from the null pointer would be undefined.
        g_steps.push_back("name " + std::to_string(step.index) + " " +
                          (step.name ? step.name : "(too long)") + " " + version());
        break;
    case SearchEvent::TryStarted:
        g_steps.push_back("try row " + std::to_string(step.row) + " " + step.name + " " + version());
        break;
    case SearchEvent::VersionKeyOpened:
        g_steps.push_back("version key " + std::to_string(step.error));
        break;
    case SearchEvent::PathRead:
        g_steps.push_back("path " + std::to_string(step.error) +
                          (step.error == 0 ? " " + text() : ""));
        break;
    case SearchEvent::ProviderPathComposed:
        g_steps.push_back("composed " + (step.text ? std::string(step.text) : "(none)"));
        break;
    case SearchEvent::ProviderLoaded:
        g_steps.push_back(std::string(step.module ? "loaded " : "not loaded ") + step.text +
                          (step.module ? "" : " error " + std::to_string(step.error)));
        break;
    case SearchEvent::Ended:
        g_steps.push_back("ended " + std::to_string(step.status));
        break;
    }
}

TEST_F(Search, AnObserverIsToldEveryStepAndChangesNothing)
{
    const std::string low = Folder("locate-low");
    Add({WithPath("9.0", low), NoPath("10.0"), WithPath("9.5", Absent("9.5")), WithPath("x", low)});
    // LoadProviderFromRegistry is called directly here, without Pelmora_Init to bind the registry
    // functions first, so the test must do that itself.
    ASSERT_EQ(pelmora::BindRegistryApi(), StatusOk);

    g_steps.clear();
    pelmora::SearchObserver observer{RecordStep, nullptr};
    HMODULE provider = nullptr;
    ASSERT_EQ(pelmora::LoadProviderFromRegistry(&provider, &observer), StatusOk);
    ASSERT_NE(provider, nullptr);
    // "queried 4 4" is four subkeys and a longest name of four characters, without its zero. The
    // error 2 for 10.0 is ERROR_FILE_NOT_FOUND for the absent value, and no path is composed after
    // it. "x" reads as 0.0.0 and gets a name line but no try.
    const std::vector<std::string> expected = {
        "opened 0",
        "queried 4 4",
        "name 0 9.0 9.0.0", "name 1 10.0 10.0.0", "name 2 9.5 9.5.0", "name 3 x 0.0.0",
        "try row 0 10.0 10.0.0", "version key 0", "path 2",
        "try row 1 9.5 9.5.0", "version key 0", "path 0 " + Absent("9.5"),
        "composed " + Absent("9.5") + "\\gaverth.dll",
        "not loaded " + Absent("9.5") + "\\gaverth.dll error " +
            std::to_string(ERROR_MOD_NOT_FOUND),
        "try row 2 9.0 9.0.0", "version key 0", "path 0 " + low,
        "composed " + low + "\\gaverth.dll",
        "loaded " + low + "\\gaverth.dll",
        "ended 0",
    };
    EXPECT_EQ(g_steps, expected);
    EXPECT_EQ(LoadedIdentity(), "locate-low");
    // The search hands the loaded module to its caller, so the test has to free it, and only after
    // LoadedIdentity has looked at it.
    pelmora::g_systemApi.FreeLibrary(provider);
    ExpectNothingHeld();

    // Without an observer the same search makes the same calls.
    std::vector<RegCall> observed = reg().calls;
    reg().calls.clear();
    ASSERT_EQ(pelmora::LoadProviderFromRegistry(&provider), StatusOk);
    pelmora::g_systemApi.FreeLibrary(provider);
    // An assertion and not an expectation, because the loop below indexes both lists by the length
    // of one.
    ASSERT_EQ(reg().calls.size(), observed.size());
    for (size_t i = 0; i < observed.size(); ++i)
        EXPECT_EQ(reg().calls[i].function, observed[i].function) << i;
}


TEST_F(Search, OnlyAnAbsolutePathIsLoadedWithItsFolderSearched)
{
    // LOAD_WITH_ALTERED_SEARCH_PATH is defined by Windows for absolute paths only, so a relative
    // folder must be loaded with flags 0. Both rows lead to the same provider, so the flags are
    // the only difference that the test sees.
    const struct {
        const char *name;
        std::string path;
        DWORD flags;
    } cases[] = {
        {"drive", Folder("locate-low"), LOAD_WITH_ALTERED_SEARCH_PATH},
        {"relative", "standin\\locate-low", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        Add({WithPath("1.0", c.path)});
        ASSERT_EQ(Pelmora_Init(), StatusOk);
        EXPECT_EQ(LoadedIdentity(), "locate-low");
        ASSERT_EQ(ProviderLoads().size(), 1u);
        // The recorder also holds the load of the registry library, which is skipped because its
        // flags are not the subject. The count checked above makes sure that this loop compares
        // one provider load and does not pass for want of any.
        for (const SeamCall &call : rec().calls)
            if (call.function == SeamFunction::Load && call.text != "advapi32.dll") {
                EXPECT_EQ(call.flags, c.flags) << call.text;
            }
    }
}

}  // namespace
