// Registering the simulator in Wine's real registry and finding it again:
// the tool's sim register and unregister, what they leave alone, what a
// refused change leaves behind (nothing), and locate against several
// installations. These change HKEY_LOCAL_MACHINE and hold the CTest
// resource lock "registry".
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure.h"
#include "support/registry_scratch.h"
#include "registration.h"
#include "support/wine_env.h"
#include "support/scratch.h"
#include "support/tool_runner.h"

namespace {

using namespace pelmora::tool;

// The same keys are needed in two spellings: without the root for the system's functions, which
// take the root as a handle, and with "HKLM\" for comparing against what the tool prints.
const char kBrenmark[] = "Software\\Brenmark";
const char kRuntime[] = "HKLM\\Software\\Brenmark\\Dravex Run-Time";

// Every key below HKLM\Software\Brenmark with its values, one a line, read
// with the system's functions whatever the tool's table holds.
void List(HKEY parent, const std::string &name, const std::string &path, std::string *out)
{
    // Adds the key's path, then its values, then each subkey in the same way by calling itself.
    HKEY key;
    // A key that can't be opened adds nothing, so a missing tree gives the empty text that the
    // tests compare Snapshot() with.
    if (::RegOpenKeyExA(parent, name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    *out += path + "\n";
    // Values in name order: the order the registry lists them in is its own.
    std::vector<std::string> values;
    for (DWORD i = 0;; ++i) {
        char value[256];
        BYTE data[1024];
        // Set again on each round: the call replaces both lengths with the sizes it found, and the
        // next value would otherwise see a buffer as small as this one's data.
        DWORD valueLength = sizeof value, dataLength = sizeof data, type = 0;
        if (::RegEnumValueA(key, i, value, &valueLength, nullptr, &type, data, &dataLength) !=
            ERROR_SUCCESS)
            break;
        // Only strings are shown with their contents. For another type just its number is listed,
        // so two snapshots do not tell its data apart.
        values.push_back("  " + std::string(value) + " = " +
                         (type == REG_SZ ? std::string(reinterpret_cast<char *>(data))
                                         : "type " + std::to_string(type)) +
                         "\n");
    }
    std::sort(values.begin(), values.end());
    for (const std::string &value : values)
        *out += value;
    // The names are gathered before the recursion starts. Unlike the values, they stay in the
    // order the registry gives them.
    std::vector<std::string> subkeys;
    for (DWORD i = 0;; ++i) {
        // Key names are at most 255 characters, which leaves room for the ending zero.
        char sub[256];
        DWORD length = sizeof sub;
        if (::RegEnumKeyExA(key, i, sub, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        subkeys.push_back(sub);
    }
    for (const std::string &sub : subkeys)
        List(key, sub, path + "\\" + sub, out);
    ::RegCloseKey(key);
}

// The registry state as one text. Tests take it before a step and compare it afterwards, so a key
// or string value added, lost or changed anywhere in the tree shows up.
std::string Snapshot()
{
    std::string out;
    List(HKEY_LOCAL_MACHINE, kBrenmark, "HKLM\\Software\\Brenmark", &out);
    return out;
}

// Gives each test a cleared registry area, a config file, and an environment in which the tool
// behaves as on a desktop system. The tests go on to change the registry both through the tool and
// directly; TearDown undoes both kinds.
class ToolRegistration : public testing::Test {
protected:
    void SetUp() override
    {
        // Comes before Prepare, so that what an earlier run left registered is gone by the time
        // Prepare decides whether the test can run.
        ClearOwnRegistrations();
        std::string why;
        if (!scratch_.Prepare(why))
            GTEST_SKIP() << why;
        // Set only once Prepare has succeeded. GoogleTest runs TearDown after a skipped SetUp too,
        // and TearDown must then leave the registry alone.
        prepared_ = true;
        folder_ = files_.path() + "\\";
        config_ = folder_ + "rig.ini";
        // Gives one device both the number 1 and the name daq1, which lets a test write by name
        // and read by number.
        WriteFileBytes(config_, "1 daq1 1024\ndata-folder memory\n");
        // OS=Windows_NT is what makes the tool report a desktop system, as the locate output
        // further down shows.
        desktop_ = {{"OS", "Windows_NT"}, {"PELMORA_SIM_CONFIG", config_.c_str()}};
        // FullPath resolves the "..", because this text is compared letter by letter with the path
        // the tool prints and stores.
        simFolder_ = FullPath(ProgramFolder() + "..\\sim");
    }
    void TearDown() override
    {
        // Has to come first: the clean-up below goes through this table, and would meet made-up
        // failures if a test had left the failing one in place.
        g_registryCalls = kSystemRegistryCalls;
        if (!prepared_)
            return;
        // The simulator's own registrations go first, by the tool's code; scratch_ then takes away
        // what the test added through it.
        ClearOwnRegistrations();
        scratch_.Remove();
    }
    // What an interrupted run of these tests registered.
    static void ClearOwnRegistrations()
    {
        // A Failure is dropped because this is only clean-up. Tests that depend on an empty
        // registry assert it with Snapshot().
        try {
            UnregisterSimulator("");
        } catch (const Failure &) {
        }
    }

    RegistryScratch scratch_;
    // Tells TearDown whether SetUp got past Prepare.
    bool prepared_ = false;
    ScratchFolder files_{"pelmora-tool-registry"};
    std::string folder_, config_, simFolder_;
    Environment desktop_;
};

TEST_F(ToolRegistration, AnApplicationFindsTheRegisteredSimulatorUntilItIsUnregistered)
{
    // The exact listings below hold only when nothing is there at the start, so that registering
    // has to create both parent keys itself.
    ASSERT_EQ(Snapshot(), "");
    ToolResult registered = RunTool({"sim", "register"}, desktop_);
    EXPECT_EQ(registered.exitCode, 0) << registered.err;
    EXPECT_EQ(registered.out, "registered the simulator as run-time version 99999.0.0\n" +
                                  std::string(kRuntime) + "\\99999.0.0\n  Path = " + simFolder_ +
                                  "\n");
    // Keys made on the way are marked "created" and the version key "registration". Unregistering
    // goes by these marks when it decides what it may remove. "Path" comes before
    // "PelmoraSimulator" because List sorts the values.
    const std::string expected = "HKLM\\Software\\Brenmark\n"
                                 "  PelmoraSimulator = created\n" +
                                 std::string(kRuntime) +
                                 "\n"
                                 "  PelmoraSimulator = created\n" +
                                 kRuntime +
                                 "\\99999.0.0\n"
                                 "  Path = " +
                                 simFolder_ + "\n  PelmoraSimulator = registration\n";
    EXPECT_EQ(Snapshot(), expected);

    // Desktop processes find it through the registry and share its memory.
    EXPECT_EQ(RunTool({"write", "int", "daq1", "64", "4242"}, desktop_).exitCode, 0);
    // Written as daq1 and read as 1 by a second run of the tool: 4242 comes back only if both runs
    // reach the same simulator memory.
    ToolResult read = RunTool({"read", "int", "1", "64"}, desktop_);
    EXPECT_EQ(read.out, "4242\n");
    ToolResult locate = RunTool({"locate"}, desktop_);
    EXPECT_EQ(locate.exitCode, 0);
    EXPECT_NE(locate.out.find("  provider in use: " + simFolder_ + "\\gaverth.dll\n"),
              std::string::npos)
        << locate.out;

    // Registering over its own registration is an update and not a refusal, and leaves the same
    // keys and values.
    ToolResult again = RunTool({"sim", "register"}, desktop_);
    EXPECT_EQ(again.exitCode, 0);
    // Only the first line differs in wording from the first registration, so only that line is
    // compared.
    EXPECT_EQ(again.out.substr(0, again.out.find('\n')),
              "updated the simulator's registration as run-time version 99999.0.0");
    EXPECT_EQ(Snapshot(), expected);

    ToolResult removed = RunTool({"sim", "unregister"}, desktop_);
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    // The deepest key goes first, since RegDeleteKeyA refuses a key that still has subkeys. Each
    // parent goes only because it carries the "created" mark and has become empty.
    EXPECT_EQ(removed.out, "removed " + std::string(kRuntime) +
                               "\\99999.0.0\n"
                               "removed " +
                               kRuntime +
                               " (created by pelmora sim register, now empty)\n"
                               "removed HKLM\\Software\\Brenmark (created by pelmora sim "
                               "register, now empty)\n");
    EXPECT_EQ(Snapshot(), "");
    // Removing what is not there is success, said as such.
    ToolResult none = RunTool({"sim", "unregister"}, desktop_);
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(none.out, std::string(kRuntime) +
                            " does not exist: no registration of the simulator to remove\n");
    EXPECT_EQ(none.err, "");
    // With the registration gone the same read fails, which shows that the earlier one did find
    // the simulator through the registry.
    EXPECT_EQ(RunTool({"read", "int", "1", "64"}, desktop_).exitCode, 1);
}

TEST_F(ToolRegistration, OtherInstallationsAndKeysAreNeverTouched)
{
    // Two versions that do not carry the simulator's mark, one with a Path and one without.
    // Nothing below may change either.
    scratch_.AddRuntimeKey();
    scratch_.AddVersion("10.0", std::string("C:\\Dravex\\10.0"));
    scratch_.AddVersion("9.0");
    const std::string before = Snapshot();
    // A gaverth.dll from the test program's folder, used below as a file with the right name that
    // is not the simulator.
    const std::string standin = FullPath(ProgramFolder() + "gaverth.dll");

    // Refusals exit with 1 and write to the error output. Unregistering something that isn't there
    // exits with 0 and says so on the normal output. Checking both outputs in each row also
    // catches a message sent to the wrong one.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
        std::string out;
    } refused[] = {
        {{"sim", "register", "--version", "10.0"}, 1,
         "pelmora: " + std::string(kRuntime) +
             "\\10.0 exists and is not a registration of the simulator (another installation "
             "of that version?); it was left alone. Choose another version with --version.\n",
         ""},
        {{"sim", "unregister"}, 0, "",
         "no registration of the simulator under " + std::string(kRuntime) +
             "; nothing to remove\n"},
        {{"sim", "unregister", "--version", "10.0"}, 1,
         "pelmora: " + std::string(kRuntime) +
             "\\10.0 is not a registration of the simulator; it was left alone\n",
         ""},
        {{"sim", "unregister", "--version", "12.0"}, 0, "",
         std::string(kRuntime) + "\\12.0 does not exist; nothing to remove\n"},
        {{"sim", "register", "--sim-dll", folder_ + "gaverth.dll"}, 1,
         "pelmora: no simulator at " + folder_ + "gaverth.dll; nothing was changed\n", ""},
        // The test stand-in is a gaverth.dll too, but not the simulator.
        {{"sim", "register", "--sim-dll", standin}, 1,
         "pelmora: " + standin +
             " is not the simulator: a gaverth.dll without the simulator's controls; nothing "
             "was changed\n",
         ""},
    };
    for (const auto &c : refused) {
        ToolResult result = RunTool(c.args, desktop_);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, c.out);
        // Checked after each command rather than once at the end, so a failure points at the
        // command that changed something.
        EXPECT_EQ(Snapshot(), before);
    }

    // Two registrations side by side, to tell removal of one named version from removal of what is
    // left.
    EXPECT_EQ(RunTool({"sim", "register", "--version", "11.0"}, desktop_).exitCode, 0);
    EXPECT_EQ(RunTool({"sim", "register", "--version", "11.1"}, desktop_).exitCode, 0);
    ToolResult one = RunTool({"sim", "unregister", "--version", "11.1"}, desktop_);
    // One line only: the run-time key still holds other versions, so no parent is removed.
    EXPECT_EQ(one.out, "removed " + std::string(kRuntime) + "\\11.1\n");
    // The run-time key was there before: it stays.
    ToolResult rest = RunTool({"sim", "unregister"}, desktop_);
    EXPECT_EQ(rest.exitCode, 0);
    EXPECT_EQ(rest.out, "removed " + std::string(kRuntime) + "\\11.0\n");
    EXPECT_EQ(Snapshot(), before);
}

// The values are REG_SZ with their terminating zero, as a reader that
// takes the size given expects; and a key that registering created is kept
// once something else was put in it.
TEST_F(ToolRegistration, ValuesEndInZeroAndACreatedKeyThatWasAddedToStays)
{
    ASSERT_EQ(RunTool({"sim", "register"}, desktop_).exitCode, 0);
    HKEY key;
    // Opened with the system's own function, so the check does not rest on the code that wrote the
    // values.
    ASSERT_EQ(::RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                              "Software\\Brenmark\\Dravex Run-Time\\99999.0.0", 0, KEY_READ,
                              &key),
              ERROR_SUCCESS);
    // The loop runs over the expected texts, and the value's name follows from the text: the
    // simulator's folder belongs to Path, "registration" to the mark.
    for (const std::string &expected : {std::string("registration"), simFolder_}) {
        const char *name = expected == simFolder_ ? "Path" : "PelmoraSimulator";
        BYTE data[1024];
        DWORD size = sizeof data, type = 0;
        ASSERT_EQ(::RegQueryValueExA(key, name, nullptr, &type, data, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ)) << name;
        // The stored size counts the ending zero: "registration" has 12 characters and must give
        // 13. This is an ASSERT because the next two lines index and cut the data by size.
        ASSERT_EQ(size, expected.size() + 1) << name;
        EXPECT_EQ(data[size - 1], 0) << name;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(data), size - 1), expected);
    }
    ::RegCloseKey(key);

    // Puts a foreign value into the upper key, which registering had created and marked.
    ASSERT_EQ(::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBrenmark, 0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    const char other[] = "another program's";
    // sizeof counts the array's ending zero, so this value too is stored with its terminator.
    ASSERT_EQ(::RegSetValueExA(key, "Other", 0, REG_SZ, reinterpret_cast<const BYTE *>(other),
                               sizeof other),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
    ToolResult removed = RunTool({"sim", "unregister"}, desktop_);
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    // The run-time key was empty and went, but the upper key now holds something else and stays,
    // mark included. The tool will not remove it in this state, so the test deletes it directly
    // afterwards.
    EXPECT_EQ(Snapshot(), "HKLM\\Software\\Brenmark\n  Other = another program's\n"
                          "  PelmoraSimulator = created\n");
    ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kBrenmark);
}

// ---- A refused change, as without administrator rights ------------------

int g_failAt;    // the call that fails, counting from 1
int g_calls;     // calls so far
// Null after a run means that the run made fewer calls than g_failAt. The loops below take that as
// the sign that each call has had its turn.
const char *g_failed;  // the function that was made to fail

// Shared by all the wrappers below, so calls are numbered across functions in the order they are
// made. A test must set g_calls to 0 and g_failed to null before each run.
bool FailHere(const char *function)
{
    // Tests for equality, so exactly one call fails. With g_failAt at 3, calls 1 and 2 go through,
    // 3 is refused, and 4 onwards go through again, which lets the code under test undo what it
    // had done.
    if (++g_calls != g_failAt)
        return false;
    g_failed = function;
    return true;
}

// When refused, the system function isn't called at all and result is left as it was. The other
// wrappers work the same way.
LSTATUS WINAPI OpenKey(HKEY key, LPCSTR sub, DWORD options, REGSAM access, PHKEY result)
{
    return FailHere("RegOpenKeyExA") ? ERROR_ACCESS_DENIED
                                     : ::RegOpenKeyExA(key, sub, options, access, result);
}
// A refusal here comes before any key is made, so there is no new key to undo for this call, only
// those from earlier ones.
LSTATUS WINAPI CreateKey(HKEY key, LPCSTR sub, DWORD reserved, LPSTR cls, DWORD options,
                         REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result,
                         LPDWORD disposition)
{
    return FailHere("RegCreateKeyExA") ? ERROR_ACCESS_DENIED
                                       : ::RegCreateKeyExA(key, sub, reserved, cls, options, access,
                                                           security, result, disposition);
}
// Can strike between creating a key and marking it, the point where a half-made registration would
// be left behind.
LSTATUS WINAPI SetValue(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE *data,
                        DWORD size)
{
    return FailHere("RegSetValueExA") ? ERROR_ACCESS_DENIED
                                      : ::RegSetValueExA(key, name, reserved, type, data, size);
}
// Refuses a read. The error is access denied and not "file not found", so it does not look like a
// value that is missing.
LSTATUS WINAPI QueryValue(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                          LPDWORD size)
{
    return FailHere("RegQueryValueExA") ? ERROR_ACCESS_DENIED
                                        : ::RegQueryValueExA(key, name, reserved, type, data, size);
}
// The refusal leaves all the counts unwritten, so the caller can't learn from this call whether a
// key is empty.
LSTATUS WINAPI QueryInfo(HKEY key, LPSTR cls, LPDWORD clsLength, LPDWORD reserved,
                         LPDWORD subKeys, LPDWORD maxSubKey, LPDWORD maxClass, LPDWORD values,
                         LPDWORD maxValueName, LPDWORD maxValue, LPDWORD security,
                         PFILETIME written)
{
    return FailHere("RegQueryInfoKeyA")
               ? ERROR_ACCESS_DENIED
               : ::RegQueryInfoKeyA(key, cls, clsLength, reserved, subKeys, maxSubKey, maxClass,
                                    values, maxValueName, maxValue, security, written);
}
// Access denied differs from ERROR_NO_MORE_ITEMS, so a refused listing does not look like one that
// reached its end.
LSTATUS WINAPI EnumKey(HKEY key, DWORD index, LPSTR name, LPDWORD length, LPDWORD reserved,
                       LPSTR cls, LPDWORD clsLength, PFILETIME written)
{
    return FailHere("RegEnumKeyExA")
               ? ERROR_ACCESS_DENIED
               : ::RegEnumKeyExA(key, index, name, length, reserved, cls, clsLength, written);
}
// Also covers the undoing of a change, where keys just made have to be deleted again; the key
// stays when this is refused.
LSTATUS WINAPI DeleteKey(HKEY key, LPCSTR sub)
{
    return FailHere("RegDeleteKeyA") ? ERROR_ACCESS_DENIED : ::RegDeleteKeyA(key, sub);
}

// Filled by position, so the order must match the members of RegistryCalls. RegCloseKey goes in
// directly: closing is neither counted nor made to fail.
const RegistryCalls kFailingCalls = {OpenKey,   CreateKey, SetValue,  QueryValue,
                                     QueryInfo, EnumKey,   DeleteKey, ::RegCloseKey};

// Runs the registration again and again, failing the first call, then the second and so on, until
// a run ends without reaching the chosen call. It does so from three starting states, since each
// takes a different path: creating keys, adding beside others, and changing an existing
// registration.
TEST_F(ToolRegistration, ARefusedChangeLeavesTheRegistryAsItWas)
{
    enum class State { Nothing, OtherInstallation, RegisteredElsewhere };
    const struct {
        const char *name;
        State state;
    } states[] = {{"no run-time key", State::Nothing},
                  {"another installation", State::OtherInstallation},
                  {"the simulator registered with another folder", State::RegisteredElsewhere}};
    for (const auto &s : states) {
        // Gathered over all the rounds of a state: not every refusal has to mention administrator
        // rights, but at least one must.
        bool adminMessage = false;
        int passes = 0;
        for (g_failAt = 1;; ++g_failAt) {
            SCOPED_TRACE(std::string(s.name) + ", call " + std::to_string(g_failAt) + " fails");
            // The state is built anew for each round, because the end of the round clears
            // everything. It is built while the system's table is in place, so these calls are
            // neither counted nor refused.
            if (s.state == State::OtherInstallation) {
                scratch_.AddRuntimeKey();
                scratch_.AddVersion("10.0", std::string("C:\\Dravex\\10.0"));
            } else if (s.state == State::RegisteredElsewhere) {
                (void)RegisterSimulator("99999.0.0", "C:\\old\\sim");
            }
            // Taken after the state is built, so it also holds the old folder, C:\old\sim, which a
            // refused update has to leave or put back.
            const std::string before = Snapshot();
            g_calls = 0;
            g_failed = nullptr;
            // Switched on for the one call under test and switched back right after it. The catch
            // in between keeps a Failure from jumping over the restore.
            g_registryCalls = kFailingCalls;
            std::string message;
            try {
                (void)RegisterSimulator("99999.0.0", "C:\\new\\sim");
            } catch (const Failure &failure) {
                // An empty message afterwards stands for success, so the two outcomes can be told
                // apart below.
                message = failure.what();
            }
            g_registryCalls = kSystemRegistryCalls;
            // Whether the call chosen to fail was made at all, which is a separate question from
            // whether registering failed.
            const bool reached = g_failed != nullptr;
            if (!message.empty()) {
                // Refused: the registry is as it was, and the message says so.
                EXPECT_TRUE(reached);
                // This is the rollback check: a refusal may come after some keys or values were
                // already written, and they must be gone again.
                EXPECT_EQ(Snapshot(), before) << message;
                EXPECT_TRUE(message.find("nothing was changed") != std::string::npos ||
                            message.find("left alone") != std::string::npos)
                    << message;
                adminMessage |= message.find("needs administrator rights") != std::string::npos;
            } else {
                // A failed read that changes nothing of the outcome.
                EXPECT_NE(Snapshot().find("  Path = C:\\new\\sim\n"), std::string::npos)
                    << (reached ? g_failed : "no call failed");
            }
            ClearOwnRegistrations();
            scratch_.Remove();
            // An ASSERT, since a leftover key would change the next round's starting state and
            // make its results meaningless.
            ASSERT_EQ(Snapshot(), "");
            ++passes;
            if (!reached)
                break;  // every call has failed once
            // Ends the test if the loop does not come to its own end.
            ASSERT_LT(passes, 100);
        }
        EXPECT_TRUE(adminMessage) << s.name;
        // Guards against a loop that tests nothing. If registering did not go through
        // g_registryCalls, no call would be refused and the first round would end it with one
        // pass.
        EXPECT_GT(passes, 3) << s.name;
    }
}

// The same stepping through the calls for removal, but with a weaker promise: a reported failure
// means that nothing went, while success means the version key went even if a parent could not be
// deleted.
TEST_F(ToolRegistration, ARefusedRemovalRemovesNothingOrOnlyTheRegistration)
{
    for (g_failAt = 1;; ++g_failAt) {
        SCOPED_TRACE("call " + std::to_string(g_failAt) + " fails");
        (void)RegisterSimulator("99999.0.0", "C:\\sim");
        // Holds the full registration with both created parents, so each round walks through the
        // whole removal.
        const std::string before = Snapshot();
        g_calls = 0;
        g_failed = nullptr;
        g_registryCalls = kFailingCalls;
        std::string message;
        try {
            (void)UnregisterSimulator("");
        } catch (const Failure &failure) {
            message = failure.what();
        }
        g_registryCalls = kSystemRegistryCalls;
        // On success only the version key is looked for. The whole listing can't be compared,
        // because a parent may be left over, depending on which call was refused.
        if (!message.empty())
            EXPECT_EQ(Snapshot(), before) << message;
        else
            EXPECT_EQ(Snapshot().find("99999.0.0"), std::string::npos);
        const bool reached = g_failed != nullptr;
        ClearOwnRegistrations();
        scratch_.Remove();
        // A key above it whose removal failed is left, marked, and goes
        // with the next unregister's clean-up or here.
        ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Brenmark\\Dravex Run-Time");
        ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kBrenmark);
        // The next round registers from nothing, so a parent left by this one has to be gone
        // first.
        ASSERT_EQ(Snapshot(), "");
        if (!reached)
            break;
        // Stops the loop should it fail to reach a run in which no call is refused.
        ASSERT_LT(g_failAt, 100);
    }
}

// ---- locate against several installations --------------------------------

// Only the sixteen highest versions are kept: the others are said to be
// left out for that, whatever their names, not that the search ended
// before them.
TEST_F(ToolRegistration, ACommandThatFindsNoProviderSaysWhatToRunNext)
{
    const Environment environment = {{"OS", "Windows_NT"}, {"PELMORA_SIM_CONFIG", nullptr}};
    const std::string empty = folder_ + "empty";
    CreateDirectoryA(empty.c_str(), nullptr);
    const std::string noSize = FullPath(ProgramFolder() + "standin\\no-size");
    const std::string locate = "\n  run 'pelmora locate' to see ";
    struct Case {
        const char *what;
        std::string version, path;  // the one installation; none when empty
        std::string err;
    } cases[] = {
        {"no installation", "", "",
         "pelmora: Pelmora_Init(): -1000 Dravex RT can not be found in registry." + locate +
             "where the library looked; 'pelmora sim register' registers the simulator as an "
             "installation\n"},
        {"no gaverth.dll in its folder", "12.0", empty,
         "pelmora: Pelmora_Init(): -1001 Unable to find Dravex RT gaverth.dll file." + locate +
             "which gaverth.dll the library tried and why it failed\n"},
        {"a provider that lacks a function", "11.0", noSize,
         "pelmora: Pelmora_Init(): -1003 Unable to locate function when loading DLL." + locate +
             "which gaverth.dll the library tried and why it failed\n"},
    };
    bool runtimeKey = false;  // the first case runs without one
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.version.empty()) {
            if (!runtimeKey)
                scratch_.AddRuntimeKey();
            runtimeKey = true;
            scratch_.AddVersion(c.version, c.path);
        }
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"read", "int", "1", "0"},
              std::vector<std::string>{"size", "daq1"}}) {
            ToolResult result = RunTool(args, environment);
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_EQ(result.err, c.err);
        }
        if (!c.version.empty()) {
            ASSERT_EQ(::RegDeleteKeyA(HKEY_LOCAL_MACHINE,
                                      ("Software\\Brenmark\\Dravex Run-Time\\" + c.version).c_str()),
                      ERROR_SUCCESS);
        }
    }
}

// Only the sixteen highest versions are kept: the others are said to be
// left out for that, whatever their names, not that the search ended
// before them.
TEST_F(ToolRegistration, LocateSaysWhichVersionsTheSearchDidNotKeep)
{
    scratch_.AddRuntimeKey();
    // Versions 1.0 to 20.0 without a Path. The sixteen highest are 20.0 down to 5.0, which makes
    // 5.0 the sixteenth and leaves out 4.0 to 1.0. The order has to be numeric: as text, "9.0"
    // would come above "20.0".
    for (int major = 1; major <= 20; ++major)
        scratch_.AddVersion(std::to_string(major) + ".0");
    // A name that is no usable version. It must get the same reason as 1.0 to 4.0, not the one
    // about its name.
    scratch_.AddVersion("-2");
    const Environment environment = {{"OS", "Windows_NT"}, {"PELMORA_SIM_CONFIG", nullptr}};
    ToolResult result = RunTool({"locate"}, environment);
    // No version has a Path, so there is nothing to load and locate fails.
    EXPECT_EQ(result.exitCode, 1);
    const std::string notKept = ": only the 16 highest versions are kept, and it is not among them\n";
    for (const std::string &line :
         {"  subkey \"1.0\", version 1.0.0" + notKept, "  subkey \"4.0\", version 4.0.0" + notKept,
          "  subkey \"-2\"" + notKept, std::string("  16. version 5.0.0, subkey \"5.0\"\n")})
        EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
    // Lines about versions not kept have a colon right after the version, while kept ones have a
    // comma. The search text is also the end of "15.0.0: ", so it covers that version as well.
    EXPECT_EQ(result.out.find("5.0.0: "), std::string::npos) << result.out;
}

TEST_F(ToolRegistration, LocateListsTheInstallationsInTheOrderTriedWithEachOutcome)
{
    // A folder without a provider, a simulator that refuses its config, a
    // stand-in lacking an export and a complete one.
    const std::string empty = folder_ + "empty";
    CreateDirectoryA(empty.c_str(), nullptr);
    const std::string refusing = folder_ + "refusing";
    CreateDirectoryA(refusing.c_str(), nullptr);
    // A real copy of the simulator with a config of its own beside it. That file gives device
    // number 0 twice, so the DLL is found but refuses to start, unlike the empty folder, where
    // there is no DLL.
    ASSERT_TRUE(CopyFileA((simFolder_ + "\\gaverth.dll").c_str(),
                          (refusing + "\\gaverth.dll").c_str(), FALSE));
    WriteFileBytes(refusing + "\\pelmora-sim.ini", "0 a 16\n0 b 16\n");
    const std::string noSize = FullPath(ProgramFolder() + "standin\\no-size");
    const std::string low = FullPath(ProgramFolder() + "standin\\locate-low");

    scratch_.AddRuntimeKey();
    scratch_.AddVersion("9.0", low);
    scratch_.AddVersion("11.0", noSize);
    scratch_.AddVersion("11.2", refusing);
    scratch_.AddVersion("11.5");
    scratch_.AddVersion("12.0", empty);
    scratch_.AddVersion("beta", low);
    const Environment environment = {{"OS", "Windows_NT"}, {"PELMORA_SIM_CONFIG", nullptr}};

    // Looks for each part after the end of the one before, so text that is present but too early
    // also fails. An ASSERT in a lambda leaves only the lambda; the test itself goes on.
    auto expectInOrder = [](const std::string &out, const std::vector<std::string> &parts) {
        std::size_t at = 0;
        for (const std::string &part : parts) {
            std::size_t found = out.find(part, at);
            ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\n"
                                                << out;
            at = found + part.size();
        }
    };
    ToolResult lacking = RunTool({"locate"}, environment);
    EXPECT_EQ(lacking.exitCode, 1);
    // A missing Path or a DLL that does not load sends the search on to the next version. A DLL
    // that loads but lacks an export ends it, so 9.0 is not tried although it would work. Error
    // 126 is Windows' "module not found", and 1114 a DLL whose start-up routine failed.
    expectInOrder(lacking.out,
                  {"Setting: desktop system (OS is \"Windows_NT\"",
                   "  6 version subkeys\n",
                   "  1. version 12.0.0, subkey \"12.0\"\n     Path      " + empty +
                       "\n     provider  " + empty + "\\gaverth.dll\n     outcome   does not load: "
                       "error 126",
                   "  2. version 11.5.0, subkey \"11.5\"\n     outcome   skipped: no Path value\n",
                   "  3. version 11.2.0, subkey \"11.2\"\n     Path      " + refusing +
                       "\n     provider  " + refusing + "\\gaverth.dll\n     outcome   does not "
                       "load: error 1114",
                   "the simulator refuses its config: " + refusing +
                       "\\pelmora-sim.ini, line 2: device number 0 is already on line 1\n",
                   "  4. version 11.0.0, subkey \"11.0\"\n     Path      " + noSize +
                       "\n     provider  " + noSize + "\\gaverth.dll\n     outcome   loaded; "
                       "lacks export MMDAQNumOfUserDevRegs (lower versions are not tried)\n",
                   "Not tried (in the registry's order):\n",
                   "  subkey \"9.0\", version 9.0.0: the search ended before it\n",
                   "  subkey \"beta\": its name does not start with a positive number\n",
                   "Pelmora_Init returns -1003 Unable to locate function when loading DLL.\n"
                   "  check: the chosen gaverth.dll"});
    EXPECT_EQ(lacking.err, "pelmora: Pelmora_Init(): -1003 Unable to locate function when "
                           "loading DLL.\n");

    // With the version that ended the search taken away, the same command must go on to 9.0 and
    // succeed.
    ASSERT_EQ(::RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Brenmark\\Dravex Run-Time\\11.0"),
              ERROR_SUCCESS);
    ToolResult found = RunTool({"locate"}, environment);
    EXPECT_EQ(found.exitCode, 0) << found.err;
    // One subkey fewer than before, and 9.0 moves up to fourth place. The three versions above it
    // fail as they did and are still listed before it.
    expectInOrder(found.out, {"  5 version subkeys\n", "  1. version 12.0.0",
                              "  2. version 11.5.0", "  3. version 11.2.0",
                              "  4. version 9.0.0, subkey \"9.0\"\n     Path      " + low +
                                  "\n     provider  " + low +
                                  "\\gaverth.dll\n     outcome   loaded; has all fourteen "
                                  "provider functions\n",
                              "  subkey \"beta\": its name does not start with a positive number\n",
                              "Pelmora_Init returns 0 (success)\n  provider in use: " + low +
                                  "\\gaverth.dll\n"});
    // The deleted version must not turn up anywhere, neither among those tried nor among those
    // passed over.
    EXPECT_EQ(found.out.find("11.0"), std::string::npos);
    EXPECT_EQ(found.err, "");
}

}  // namespace
