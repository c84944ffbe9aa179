// The config parser and the resolution of which file a simulator reads,
// linked directly (no DLL).
#include <gtest/gtest.h>

#include "sim/config.h"
#include "config_cases.h"
#include "sim/config_source.h"
#include "sim_support.h"

using namespace pelmora::sim;

namespace {

struct Expected {
    int number;
    std::string name;
    unsigned int size;
};

// A text that must parse, with its devices in file order and the data folder exactly as
// ParseConfig keeps it: unquoted, but with variables and relative parts still in it. An empty
// dataFolder means the text has no such line.
struct GoodConfig {
    const char *what;
    std::string text;
    std::vector<Expected> devices;
    std::string dataFolder;
};

// Reads the first deviceCount entries only, since nothing is promised about the ones behind them.
// Names become std::string, so the comparison is by content.
std::vector<Expected> DevicesOf(const Config &config)
{
    std::vector<Expected> devices;
    for (int i = 0; i < config.deviceCount; ++i)
        devices.push_back({config.devices[i].number, config.devices[i].name,
                           config.devices[i].size});
    return devices;
}

// Lets EXPECT_EQ compare whole vectors of devices, order included.
bool operator==(const Expected &a, const Expected &b)
{
    return a.number == b.number && a.name == b.name && a.size == b.size;
}

// GoogleTest finds this by its name and argument type and uses it for the elements of a vector
// that differs; without it a failure would show raw bytes.
void PrintTo(const Expected &device, std::ostream *out)
{
    *out << device.number << " '" << device.name << "' " << device.size;
}

// The devices expected from NumberedDevices with the same count: Numbered(2, 16) gives 0 'd0' 16
// and 1 'd1' 16. The two must keep the same numbering and naming.
std::vector<Expected> Numbered(int count, unsigned int size)
{
    std::vector<Expected> devices;
    for (int i = 0; i < count; ++i)
        devices.push_back({i, "d" + std::to_string(i), size});
    return devices;
}

// The accepted side of the limits: numbers from -32768 to 32767, a name of 63 bytes, sizes from 1
// to 67108864 in decimal or hex, 64 devices, and 4 * 67108864 = 268435456 bytes in all. A '#' ends
// the value even without a blank before it, so "1#x" is size 1, while inside quotes it belongs to
// the path.
TEST(SimConfigParse, AcceptsTheFormsAUserWrites)
{
    const std::string name63(63, 'n');
    const std::vector<GoodConfig> cases = {
        {"one device, no newline at the end", "3 pump 100", {{3, "pump", 100}}, ""},
        {"comments, blanks, tabs, CR LF and a byte order mark",
         "\xEF\xBB\xBF# bench rig\r\n\r\n  7\tpump\t0x100   # the pump\r\n\t-3 valve 1#x\r\n",
         {{7, "pump", 256}, {-3, "valve", 1}}, ""},
        {"the extremes", "-32768 " + name63 + " 1\n32767 top 67108864\n0 zero 0X4000000\n",
         {{-32768, name63, 1}, {32767, "top", 67108864}, {0, "zero", 67108864}}, ""},
        {"a name that looks like a number, or holds any byte above the space",
         "5 123 8\n6 caf\xC3\xA9-\"x\" 8\n+9 plus 8\n",
         {{5, "123", 8}, {6, "caf\xC3\xA9-\"x\"", 8}, {9, "plus", 8}}, ""},
        {"64 devices", NumberedDevices(64, "16"), Numbered(64, 16), ""},
        {"256 MiB in all", NumberedDevices(4, "67108864"), Numbered(4, 67108864), ""},
        {"a data folder with blanks and a comment",
         "data-folder   C:\\My Data\\sim   # here\n1 a 1\n", {{1, "a", 1}}, "C:\\My Data\\sim"},
        {"a quoted data folder holding a '#'", "1 a 1\ndata-folder \"D:\\a # b\"  # c\n",
         {{1, "a", 1}}, "D:\\a # b"},
        {"the keyword in any case, a variable and a relative path",
         "DATA-FOLDER %SIMROOT%\\..\\mem\n1 a 1\n", {{1, "a", 1}}, "%SIMROOT%\\..\\mem"},
    };
    for (const GoodConfig &c : cases) {
        SCOPED_TRACE(c.what);
        Config config;
        ConfigError error;
        // Stops the test on a refusal, because the comparisons below need a parsed config.
        ASSERT_TRUE(ParseConfig(c.text.data(), c.text.size(), &config, &error))
            << "line " << error.line << ": " << error.reason;
        EXPECT_EQ(DevicesOf(config), c.devices);
        EXPECT_STREQ(config.dataFolder, c.dataFolder.c_str());
        // dataFolderLine is 0 exactly when the file has no data-folder line, so it also tells
        // whether the folder was given.
        EXPECT_EQ(config.dataFolderLine != 0, !c.dataFolder.empty());
    }
}

// The same table drives the DLL's load test in test_sim_provider.cpp, so a case added or changed
// there must hold for the parser alone and for a refused load.
TEST(SimConfigParse, RefusesABadFileWithItsLineAndReason)
{
    for (const BadConfig &c : BadConfigs()) {
        SCOPED_TRACE(c.what);
        Config config;
        ConfigError error;
        ASSERT_FALSE(ParseConfig(c.text.data(), c.text.size(), &config, &error));
        EXPECT_EQ(error.line, c.line);
        // The table's reason need only be a part of the message, so the wording around it can
        // change without touching the table.
        EXPECT_NE(std::string(error.reason).find(c.reason), std::string::npos) << error.reason;
    }
}

TEST(SimConfigParse, ReadsNoFurtherThanTheLengthItIsGiven)
{
    // The text is not terminated: what lies behind it must not count.
    const char text[] = "1 a 16\n2 b 16 junk";
    Config config;
    ConfigError error;
    // 12 bytes are the 7 of "1 a 16" with its newline and the 5 of "2 b 1". The second size must
    // therefore be 1; reading on would give 16 or trip over "junk".
    ASSERT_TRUE(ParseConfig(text, 12, &config, &error)) << error.reason;
    EXPECT_EQ(DevicesOf(config), (std::vector<Expected>{{1, "a", 16}, {2, "b", 1}}));
}

// The look-ups return an index into the devices, or -1. In the built-in set index and number
// happen to be equal. Names match whole and byte for byte: another case, a trailing blank, a
// prefix and an empty name all miss.
TEST(SimConfigParse, BuiltInSetAndLookUp)
{
    Config config;
    BuiltInConfig(&config);
    EXPECT_EQ(DevicesOf(config), (std::vector<Expected>{{0, "daq0", 65536},
                                                        {1, "daq1", 65536},
                                                        {2, "daq2", 65536},
                                                        {3, "daq3", 65536}}));
    EXPECT_EQ(FindDeviceByNumber(config, 2), 2);
    EXPECT_EQ(FindDeviceByNumber(config, 4), -1);
    // 65537 has the low 16 bits of 1, so a narrowed comparison would wrongly find daq1.
    EXPECT_EQ(FindDeviceByNumber(config, 65536 + 1), -1);  // not truncated to 16 bits
    EXPECT_EQ(FindDeviceByName(config, "daq3"), 3);
    EXPECT_EQ(FindDeviceByName(config, "DAQ3"), -1);
    EXPECT_EQ(FindDeviceByName(config, "daq3 "), -1);
    EXPECT_EQ(FindDeviceByName(config, "daq"), -1);
    EXPECT_EQ(FindDeviceByName(config, ""), -1);
}

// The ", line N" part is left out when the line is 0. The function returns the text it wrote, so
// the result can be compared directly.
TEST(SimConfigParse, FormatsTheReasonWithTheFileAndTheLine)
{
    ConfigError onLine = {4, "size '0' is out of range"};
    ConfigError noLine = {0, "the file lists no device"};
    char buffer[128];
    EXPECT_STREQ(FormatConfigError("C:\\sim.ini", onLine, buffer, sizeof buffer),
                 "C:\\sim.ini, line 4: size '0' is out of range");
    EXPECT_STREQ(FormatConfigError("C:\\sim.ini", noLine, buffer, sizeof buffer),
                 "C:\\sim.ini: the file lists no device");
    // Room for 7 characters and the terminator: the message is cut to "C:\sim." and still ends
    // properly.
    char small[8];
    EXPECT_STREQ(FormatConfigError("C:\\sim.ini", onLine, small, sizeof small), "C:\\sim.");
}

// ResolveConfig reads the environment: each test sets what it needs and
// leaves no config variable behind.
class SimConfigResolve : public testing::Test {
protected:
    // Must stay the first member: localAppData_ and dll_ are built from its path, and members are
    // constructed in the order they are declared.
    ScratchFolder folder_;
    // A null value removes the variable for the test's duration, so a setting of the machine
    // cannot decide the outcome.
    ScopedVariable config_{"PELMORA_SIM_CONFIG", nullptr};
    // Keeps the default data folder inside the scratch folder, where its expected path is known.
    ScopedVariable localAppData_{"LOCALAPPDATA", folder_.path().c_str()};
    std::string dll_ = folder_ / "gaverth.dll";  // only its folder counts
    ResolvedConfig resolved_;
    ConfigError error_;
};

// The last choice, reached with neither a variable nor a file beside the DLL. The source is then
// the fixed word "built-in" and not a path.
TEST_F(SimConfigResolve, BuiltInSetWhenNoFileIsNamedOrBesideTheDll)
{
    ASSERT_TRUE(ResolveConfig(dll_.c_str(), &resolved_, &error_)) << error_.reason;
    EXPECT_EQ(resolved_.origin, ConfigOrigin::kBuiltIn);
    EXPECT_STREQ(resolved_.source, "built-in");
    EXPECT_EQ(resolved_.config.deviceCount, 4);
    EXPECT_EQ(resolved_.dataFolder, folder_ / "Pelmora\\Simulator");
}

// Goes through the order of choice in one scratch folder: first the file beside the DLL alone,
// then a variable that overrides it, then an empty variable that lets it through again.
TEST_F(SimConfigResolve, FileBesideTheDllAndTheVariableBeforeIt)
{
    WriteFileBytes(folder_ / "pelmora-sim.ini", "1 beside 8\n");
    ASSERT_TRUE(ResolveConfig(dll_.c_str(), &resolved_, &error_)) << error_.reason;
    EXPECT_EQ(resolved_.origin, ConfigOrigin::kBesideDll);
    EXPECT_EQ(resolved_.source, folder_ / "pelmora-sim.ini");
    EXPECT_STREQ(resolved_.config.devices[0].name, "beside");

    // Named by a relative path, from the current folder.
    CreateDirectoryA((folder_ / "etc").c_str(), nullptr);
    WriteFileBytes(folder_ / "etc\\named.ini", "2 named 8\n");
    char current[MAX_PATH];
    GetCurrentDirectoryA(sizeof current, current);
    SetCurrentDirectoryA(folder_.path().c_str());
    ScopedVariable named("PELMORA_SIM_CONFIG", "etc\\named.ini");
    // The result is kept instead of asserted here, because a failing ASSERT leaves the test at
    // once and the process would stay in the scratch folder.
    bool ok = ResolveConfig(dll_.c_str(), &resolved_, &error_);
    SetCurrentDirectoryA(current);
    ASSERT_TRUE(ok) << error_.reason;
    EXPECT_EQ(resolved_.origin, ConfigOrigin::kVariable);
    // The relative path comes back absolute, so the source still names the file after the current
    // folder has changed.
    EXPECT_EQ(resolved_.source, folder_ / "etc\\named.ini");
    EXPECT_STREQ(resolved_.config.devices[0].name, "named");

    // An empty variable counts as unset.
    ScopedVariable empty("PELMORA_SIM_CONFIG", "");
    ASSERT_TRUE(ResolveConfig(dll_.c_str(), &resolved_, &error_)) << error_.reason;
    EXPECT_EQ(resolved_.origin, ConfigOrigin::kBesideDll);
}

// A relative data folder starts from the config file's folder, here etc, not from the DLL's or the
// current one: "..\mem\.\x" becomes mem\x in the scratch folder. A trailing backslash is dropped,
// except in a root such as "C:\", which needs it.
TEST_F(SimConfigResolve, DataFolderAbsoluteRelativeWithVariablesOrDefault)
{
    struct Case {
        const char *line;
        std::string folder;
    } cases[] = {
        {"", folder_ / "Pelmora\\Simulator"},
        {"data-folder C:\\sim data\\", "C:\\sim data"},
        {"data-folder mem", folder_ / "etc\\mem"},
        {"data-folder ..\\mem\\.\\x", folder_ / "mem\\x"},
        {"data-folder %SIM_TEST_ROOT%\\mem", "C:\\root\\mem"},
        {"data-folder \"C:\\\"", "C:\\"},
    };
    ScopedVariable root("SIM_TEST_ROOT", "C:\\root");
    CreateDirectoryA((folder_ / "etc").c_str(), nullptr);
    std::string file = folder_ / "etc\\sim.ini";
    ScopedVariable named("PELMORA_SIM_CONFIG", file.c_str());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        WriteFileBytes(file, std::string(c.line) + "\n1 a 8\n");
        ASSERT_TRUE(ResolveConfig(dll_.c_str(), &resolved_, &error_)) << error_.reason;
        EXPECT_EQ(resolved_.dataFolder, c.folder);
    }

    // Without LOCALAPPDATA the default moves to the temporary folder. GetTempPathA returns its
    // path with a trailing backslash, so none is added in the expected text.
    ScopedVariable noLocal("LOCALAPPDATA", nullptr);
    WriteFileBytes(file, "1 a 8\n");
    ASSERT_TRUE(ResolveConfig(dll_.c_str(), &resolved_, &error_)) << error_.reason;
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    EXPECT_EQ(resolved_.dataFolder, std::string(temp) + "Pelmora\\Simulator");
}

// Percent signs that do not enclose a variable's name stay as they are. In
// "C:\100%\%SIM_TEST_UNSET%" the lone '%' must not pair up with the one that opens the name, or
// the message would name the wrong variable.
TEST_F(SimConfigResolve, ADataFolderNamingAnUnsetVariableIsRefusedNamingIt)
{
    ScopedVariable set("SIM_TEST_SET", "C:\\set");
    ScopedVariable unset("SIM_TEST_UNSET", nullptr);
    // Set but empty is not the same as unset: it expands to nothing, so "%SIM_TEST_EMPTY%x"
    // becomes "x".
    ScopedVariable empty("SIM_TEST_EMPTY", "");
    std::string file = folder_ / "sim.ini";
    ScopedVariable named("PELMORA_SIM_CONFIG", file.c_str());
    const struct {
        const char *path;
        const char *folder;  // null: refused, naming %SIM_TEST_UNSET%
    } cases[] = {
        {"%SIM_TEST_UNSET%\\mem", nullptr},
        {"%SIM_TEST_SET%\\%SIM_TEST_UNSET%", nullptr},
        {"C:\\100%\\%SIM_TEST_UNSET%", nullptr},
        {"%SIM_TEST_SET%\\mem", "C:\\set\\mem"},
        {"C:\\a%%b\\%SIM_TEST_EMPTY%x", "C:\\a%%b\\x"},
        {"C:\\50%", "C:\\50%"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        WriteFileBytes(file, "1 a 8\ndata-folder " + std::string(c.path) + "\n");
        if (c.folder != nullptr) {
            ASSERT_TRUE(ResolveConfig(dll_.c_str(), &resolved_, &error_)) << error_.reason;
            EXPECT_STREQ(resolved_.dataFolder, c.folder);
            continue;
        }
        ASSERT_FALSE(ResolveConfig(dll_.c_str(), &resolved_, &error_));
        EXPECT_EQ(error_.line, 2);
        EXPECT_STREQ(error_.reason, "the data-folder path names %SIM_TEST_UNSET%, which is not set");
    }
}

// A file that was asked for is not passed over when it fails; resolution ends there instead of
// trying the next choice.
TEST_F(SimConfigResolve, ANamedFileThatCannotBeReadOrParsedIsRefused)
{
    std::string missing = folder_ / "missing.ini";
    {
        ScopedVariable named("PELMORA_SIM_CONFIG", missing.c_str());
        ASSERT_FALSE(ResolveConfig(dll_.c_str(), &resolved_, &error_));
        // The source is filled in on a refusal too, so that the message can name the file.
        EXPECT_EQ(resolved_.source, missing);
        EXPECT_EQ(error_.line, 0);
        EXPECT_STREQ(error_.reason, "cannot be opened: the file does not exist");
    }
    {
        ScopedVariable named("PELMORA_SIM_CONFIG", folder_.path().c_str());  // a folder
        ASSERT_FALSE(ResolveConfig(dll_.c_str(), &resolved_, &error_));
        EXPECT_EQ(error_.line, 0);
        EXPECT_NE(std::string(error_.reason).find("cannot be opened"), std::string::npos);
    }
    {
        // Too large to be a config file.
        std::string large = folder_ / "large.ini";
        // One byte over the limit, and all of it a comment, so the size is the only thing that can
        // be complained of.
        WriteFileBytes(large, std::string(kConfigFileMax + 1, '#'));
        ScopedVariable named("PELMORA_SIM_CONFIG", large.c_str());
        ASSERT_FALSE(ResolveConfig(dll_.c_str(), &resolved_, &error_));
        EXPECT_STREQ(error_.reason, "is larger than 1048576 bytes");
    }
    // A bad file beside the DLL is refused too, never replaced by the
    // built-in set.
    WriteFileBytes(folder_ / "pelmora-sim.ini", "1 a 8\n1 b 8\n");
    ASSERT_FALSE(ResolveConfig(dll_.c_str(), &resolved_, &error_));
    char reason[512];
    EXPECT_EQ(std::string(FormatConfigError(resolved_.source, error_, reason, sizeof reason)),
              folder_ / "pelmora-sim.ini" + ", line 2: device number 1 is already on line 1");
}

// "\device_-32768.mem" is the longest file name with 18 characters, and 241 + 18 = 259, the most
// that fits in MAX_PATH with its terminator.
TEST_F(SimConfigResolve, ADataFolderWithNoRoomForTheDeviceFilesIsRefusedOnItsLine)
{
    std::string file = folder_ / "sim.ini";
    ScopedVariable named("PELMORA_SIM_CONFIG", file.c_str());
    // 241 bytes leave room for "\device_-32768.mem" in 259; 242 do not.
    const std::string fits = "C:\\" + std::string(kDataFolderMax - 3, 'f');
    // The trailing backslash makes the written path 242 characters long; it is accepted because
    // the limit is applied after the backslash is dropped.
    WriteFileBytes(file, "1 a 8\ndata-folder " + fits + "\\\n");
    ASSERT_TRUE(ResolveConfig(dll_.c_str(), &resolved_, &error_)) << error_.reason;
    EXPECT_EQ(resolved_.dataFolder, fits);
    EXPECT_EQ(kDataFolderMax, 241u);
    WriteFileBytes(file, "1 a 8\ndata-folder " + fits + "g\n");
    ASSERT_FALSE(ResolveConfig(dll_.c_str(), &resolved_, &error_));
    EXPECT_EQ(error_.line, 2);
    EXPECT_STREQ(error_.reason, "the data-folder path is longer than 241 characters once made absolute");

    ScopedVariable longLocal("LOCALAPPDATA", ("C:\\" + std::string(230, 'l')).c_str());
    WriteFileBytes(file, "1 a 8\n");
    ASSERT_FALSE(ResolveConfig(dll_.c_str(), &resolved_, &error_));
    EXPECT_EQ(error_.line, 0);
    EXPECT_STREQ(error_.reason, "the default data folder's path is longer than 241 characters");
}

// The value has 253 characters and "\more\and\more" adds 14, which makes 267. This limit of 259
// applies to the expanded text and has its own message, apart from the limit of 241 on the
// absolute path.
TEST_F(SimConfigResolve, ADataFolderTooLongOnceExpandedIsRefusedOnItsLine)
{
    ScopedVariable longRoot("SIM_TEST_LONG", ("C:\\" + std::string(250, 'x')).c_str());
    std::string file = folder_ / "sim.ini";
    WriteFileBytes(file, "1 a 8\ndata-folder %SIM_TEST_LONG%\\more\\and\\more\n");
    ScopedVariable named("PELMORA_SIM_CONFIG", file.c_str());
    ASSERT_FALSE(ResolveConfig(dll_.c_str(), &resolved_, &error_));
    EXPECT_EQ(error_.line, 2);
    EXPECT_NE(std::string(error_.reason).find("longer than 259 characters once expanded"),
              std::string::npos)
        << error_.reason;
}

}  // namespace
