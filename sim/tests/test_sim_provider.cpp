// The simulator DLL loaded by full path and called through its exports, as
// the library calls it: result codes, values, control exports, and the
// config it loads with or refuses.
#include <stdint.h>
#include <string.h>

#include <functional>

#include <gtest/gtest.h>

#include "config_cases.h"
#include "sim_support.h"

namespace {

// Loads the simulator with a chosen config and compares what its exports answer: 0 for success, 1
// for an unknown device, 2 for an offset out of range and 3 for a fault. The SimProvider tests
// share the config below, and the table from Accesses puts the peek and poke functions through the
// same cases. The other tests set up their own folder and variables and then create a SimModule;
// that order matters, because the DLL reads its config while it loads. Refused loads are judged by
// the file they leave in the default data folder.
const char kConfig[] =
    "# devices of the provider tests\n"
    "1 daq1 100\n"
    "-32768 lowest 8\n"
    "32767 highest 0x10\n"
    "data-folder mem\n";

// Each test loads the simulator with the config above and a data folder of
// its own; refusals are written below the test's own LOCALAPPDATA.
class SimProvider : public testing::Test {
protected:
    std::string ConfigPath() const { return folder_ / "sim.ini"; }
    // Writes the file and returns its path in one call, so that it can run inside the initializer
    // of config_, before sim_ loads the DLL.
    std::string Prepare()
    {
        WriteFileBytes(ConfigPath(), kConfig);
        return ConfigPath();
    }

    // The order of these members is the set-up: the folder, the variables that point into it, then
    // the DLL that reads them. They go in reverse, so the DLL is freed before the folder that
    // holds its device files.
    ScratchFolder folder_;
    ScopedVariable localAppData_{"LOCALAPPDATA", folder_.path().c_str()};
    ScopedVariable config_{"PELMORA_SIM_CONFIG", Prepare().c_str()};
    SimModule sim_;
};

// Names a device both ways, so that one case serves the functions that take a number and those
// that take a name. Both halves of a target must call for the same result.
struct Target {
    int number;
    const char *name;
};

// One provider function called on a device at an offset, with a pointer to
// an 8-byte buffer or a null pointer where the value goes.
struct Access {
    // Also tells the direction: the test looks for "Poke" in it to know that the caller's buffer
    // must stay unchanged.
    const char *function;
    // Bytes the call moves; the offsets around the end of the device are worked out from it.
    unsigned int width;
    std::function<int(const SimModule &, Target, unsigned int, void *)> call;
};

// Gives 18 entries: five types read and written by number, and four block widths read and written
// by name.
std::vector<Access> Accesses()
{
    std::vector<Access> all = {
        {"MMDPeekL", 4, [](const SimModule &s, Target t, unsigned o, void *v) { return s.MMDPeekL(t.number, o, static_cast<int *>(v)); }},
        {"MMDPeekW", 2, [](const SimModule &s, Target t, unsigned o, void *v) { return s.MMDPeekW(t.number, o, static_cast<short *>(v)); }},
        {"MMDPeekB", 1, [](const SimModule &s, Target t, unsigned o, void *v) { return s.MMDPeekB(t.number, o, static_cast<char *>(v)); }},
        {"MMDPeekFS", 4, [](const SimModule &s, Target t, unsigned o, void *v) { return s.MMDPeekFS(t.number, o, static_cast<float *>(v)); }},
        {"MMDPeekFD", 8, [](const SimModule &s, Target t, unsigned o, void *v) { return s.MMDPeekFD(t.number, o, static_cast<double *>(v)); }},
        {"MMDPokeL", 4, [](const SimModule &s, Target t, unsigned o, void *v) { return s.MMDPokeL(t.number, o, static_cast<int *>(v)); }},
        {"MMDPokeW", 2, [](const SimModule &s, Target t, unsigned o, void *v) { return s.MMDPokeW(t.number, o, static_cast<short *>(v)); }},
        {"MMDPokeB", 1, [](const SimModule &s, Target t, unsigned o, void *v) { return s.MMDPokeB(t.number, o, static_cast<char *>(v)); }},
        {"MMDPokeFS", 4, [](const SimModule &s, Target t, unsigned o, void *v) { return s.MMDPokeFS(t.number, o, static_cast<float *>(v)); }},
        {"MMDPokeFD", 8, [](const SimModule &s, Target t, unsigned o, void *v) { return s.MMDPokeFD(t.number, o, static_cast<double *>(v)); }},
    };
    for (int width : {1, 2, 4, 8}) {
        // The width is captured by value, because the lambda is called long after the loop
        // variable is gone.
        all.push_back({"PeekBlockByName", static_cast<unsigned>(width),
                       [width](const SimModule &s, Target t, unsigned o, void *v) { return s.PeekBlockByName(t.name, o, v, width); }});
        all.push_back({"PokeBlockByName", static_cast<unsigned>(width),
                       [width](const SimModule &s, Target t, unsigned o, void *v) { return s.PokeBlockByName(t.name, o, v, width); }});
    }
    return all;
}

// Fills the widest value, 8 bytes, so that a write into a buffer that should be left alone shows
// up.
const uint64_t kSentinel = 0xDEADBEEFDEADBEEFull;

// Runs 12 cases for each of the 18 accesses. The last three cases fix the order of the checks: a
// null pointer is reported before an unknown device, and an unknown device before a bad offset.
TEST_F(SimProvider, EveryAccessAnswersWithTheResultOfItsCase)
{
    ASSERT_TRUE(sim_.loaded()) << sim_.loadError();
    const Target known = {1, "daq1"};  // 100 bytes
    for (const Access &access : Accesses()) {
        const unsigned w = access.width;
        // The offsets follow the width: for 8 bytes in a device of 100, offset 92 is the last that
        // fits and 93 gives 2. 0u - w is the offset whose sum with the width wraps to 0, so a
        // plain "offset + width <= size" in 32 bits would let it pass. 65537 would become daq1's
        // number if it were cut to 16 bits.
        struct Case {
            const char *what;
            Target target;
            unsigned int offset;
            bool nullPointer;
            int result;
        } cases[] = {
            {"first offset", known, 0, false, 0},
            {"last offset that fits", known, 100 - w, false, 0},
            {"one past", known, 100 - w + 1, false, 2},
            {"at the end", known, 100, false, 2},
            {"offset + width wraps to 0", known, 0u - w, false, 2},
            {"largest offset", known, 0xFFFFFFFFu, false, 2},
            {"unknown number, unknown name", {2, "daq2"}, 0, false, 1},
            {"number not cut to 16 bits, name in another case", {65536 + 1, "DAQ1"}, 0, false, 1},
            {"number -1, name with a blank", {-1, "daq1 "}, 0, false, 1},
            {"unknown device before the range", {2, ""}, 0xFFFFFFFFu, false, 1},
            {"null value pointer", known, 0, true, 3},
            {"null value pointer on an unknown device", {2, "daq2"}, 0, true, 3},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(access.function) + " width " + std::to_string(w) + ": " +
                         c.what);
            // Set afresh for each case, since a successful peek overwrites it.
            uint64_t value = kSentinel;
            int result = access.call(sim_, c.target, c.offset, c.nullPointer ? nullptr : &value);
            EXPECT_EQ(result, c.result);
            bool writes = strstr(access.function, "Poke") != nullptr;
            // What a successful peek read is not looked at here; the round-trip test covers the
            // values.
            if (result != 0 || writes) {
                EXPECT_EQ(value, kSentinel) << "written although it failed or only writes";
            }
        }
    }
}

// The device, the offset and the buffer are all good, so the width alone causes the fault. It has
// to be refused before anything is copied: a width of 16 would run past the 8-byte value.
TEST_F(SimProvider, BlockWidthsOtherThan1248AndNullNamesAreFaults)
{
    ASSERT_TRUE(sim_.loaded()) << sim_.loadError();
    for (int width : {0, 3, 5, 6, 7, 16, -1, -8}) {
        SCOPED_TRACE(width);
        uint64_t value = kSentinel;
        EXPECT_EQ(sim_.PeekBlockByName("daq1", 0, &value, width), 3);
        EXPECT_EQ(sim_.PokeBlockByName("daq1", 0, &value, width), 3);
        EXPECT_EQ(value, kSentinel);
    }
    uint64_t value = kSentinel;
    unsigned int size = 0xDEADBEEF;
    // A null name is a fault, 3, and not an unknown device, 1. The size behind the pointer stays
    // as it was.
    EXPECT_EQ(sim_.PeekBlockByName(nullptr, 0, &value, 4), 3);
    EXPECT_EQ(sim_.PokeBlockByName(nullptr, 0, &value, 4), 3);
    EXPECT_EQ(sim_.MemorySizeByName(nullptr, &size), 3);
    EXPECT_EQ(value, kSentinel);
    EXPECT_EQ(size, 0xDEADBEEFu);
}

// Asks for the size by number and by name, and expects the caller's variable to be left alone when
// the device is unknown.
TEST_F(SimProvider, SizeQueries)
{
    ASSERT_TRUE(sim_.loaded()) << sim_.loadError();
    struct Case {
        Target target;
        int result;
        unsigned int size;
    } cases[] = {
        {{1, "daq1"}, 0, 100},
        {{-32768, "lowest"}, 0, 8},
        {{32767, "highest"}, 0, 16},
        {{2, "daq2"}, 1, 0xDEADBEEF},
        {{-32768 + 65536, "Lowest"}, 1, 0xDEADBEEF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target.name);
        unsigned int size = 0xDEADBEEF;
        EXPECT_EQ(sim_.MMDAQNumOfUserDevRegs(c.target.number, &size), c.result);
        EXPECT_EQ(size, c.size);
        // Reset so that the second query has to write the size itself and cannot pass on the first
        // one's answer.
        size = 0xDEADBEEF;
        EXPECT_EQ(sim_.MemorySizeByName(c.target.name, &size), c.result);
        EXPECT_EQ(size, c.size);
    }
    EXPECT_EQ(sim_.MMDAQNumOfUserDevRegs(1, nullptr), 3);
    EXPECT_EQ(sim_.MemorySizeByName("daq1", nullptr), 3);
}

// The values lie side by side without overlapping: bytes 0-3, 5-6, 7, 9-12 and 92-99. All of them
// can therefore be written first and read back afterwards through the other family of functions.
// memcmp compares the bits, so no floating-point rounding or equality comes into it.
TEST_F(SimProvider, ValuesRoundTripAndBothFamiliesReachTheSameBytes)
{
    ASSERT_TRUE(sim_.loaded()) << sim_.loadError();
    const int i = -123456789;
    const short s = -12345;
    // Has its top bit set, so it is negative where char is signed; the check below casts it to
    // match the unsigned byte 0x9C.
    const char b = '\x9C';
    const float f = 1.0f / 3.0f;
    const double d = -2.0 / 7.0;
    // Aligned and unaligned offsets, and the last bytes of the device.
    ASSERT_EQ(sim_.MMDPokeL(1, 0, &i), 0);
    ASSERT_EQ(sim_.MMDPokeW(1, 5, &s), 0);
    ASSERT_EQ(sim_.MMDPokeB(1, 7, &b), 0);
    ASSERT_EQ(sim_.MMDPokeFS(1, 9, &f), 0);
    ASSERT_EQ(sim_.MMDPokeFD(1, 92, &d), 0);
    unsigned char block[8];
    ASSERT_EQ(sim_.PeekBlockByName("daq1", 0, block, 4), 0);
    EXPECT_EQ(memcmp(block, &i, 4), 0);
    ASSERT_EQ(sim_.PeekBlockByName("daq1", 5, block, 2), 0);
    EXPECT_EQ(memcmp(block, &s, 2), 0);
    ASSERT_EQ(sim_.PeekBlockByName("daq1", 7, block, 1), 0);
    EXPECT_EQ(block[0], static_cast<unsigned char>(b));
    ASSERT_EQ(sim_.PeekBlockByName("daq1", 9, block, 4), 0);
    EXPECT_EQ(memcmp(block, &f, 4), 0);
    ASSERT_EQ(sim_.PeekBlockByName("daq1", 92, block, 8), 0);
    EXPECT_EQ(memcmp(block, &d, 8), 0);

    // Through the block functions, read back by number; into an unaligned
    // destination as well.
    const uint64_t pattern = 0x0123456789ABCDEFull;
    // Fills the whole of this 8-byte device.
    ASSERT_EQ(sim_.PokeBlockByName("lowest", 0, &pattern, 8), 0);
    double back = 0;
    ASSERT_EQ(sim_.MMDPeekFD(-32768, 0, &back), 0);
    EXPECT_EQ(memcmp(&back, &pattern, 8), 0);
    // One byte more than the value, so that 8 bytes fit when the copy starts at index 1.
    unsigned char unaligned[9] = {};
    ASSERT_EQ(sim_.PeekBlockByName("lowest", 0, unaligned + 1, 8), 0);
    EXPECT_EQ(memcmp(unaligned + 1, &pattern, 8), 0);

    // Devices do not share memory: daq1's first int is still i.
    int first = 0;
    ASSERT_EQ(sim_.MMDPeekL(1, 0, &first), 0);
    EXPECT_EQ(first, i);
    // This device has not been written in the test, so it shows that new memory starts as zeros.
    ASSERT_EQ(sim_.MMDPeekL(32767, 0, &first), 0);
    EXPECT_EQ(first, 0);
}

// The control exports take different keys: getDevice wants an index in config order, from 0 to 2
// here, while resetDevice wants a device number.
TEST_F(SimProvider, ControlExportsDescribeAndResetTheDevices)
{
    ASSERT_TRUE(sim_.loaded()) << sim_.loadError();
    ASSERT_EQ(sim_.deviceCount(), 3);
    auto devices = sim_.Devices();
    EXPECT_EQ(devices[0].number, 1);
    EXPECT_STREQ(devices[0].name, "daq1");
    EXPECT_EQ(devices[0].sizeInBytes, 100u);
    EXPECT_EQ(devices[1].number, -32768);
    EXPECT_STREQ(devices[1].name, "lowest");
    EXPECT_EQ(devices[2].number, 32767);
    EXPECT_EQ(devices[2].sizeInBytes, 16u);
    PelmoraSimDevice device;
    // A recognisable fill: if the refused calls below leave the struct alone, its number still
    // reads 0x5A5A5A5A.
    memset(&device, 0x5A, sizeof device);
    EXPECT_EQ(sim_.getDevice(3, &device), 1);
    EXPECT_EQ(sim_.getDevice(-1, &device), 1);
    EXPECT_EQ(device.number, 0x5A5A5A5A);
    EXPECT_EQ(sim_.getDevice(0, nullptr), 3);
    EXPECT_EQ(sim_.configSource(), ConfigPath());
    EXPECT_EQ(sim_.dataFolder(), folder_ / "mem");

    // Nothing is mapped, and the folder not made, before a device's first use.
    EXPECT_EQ(GetFileAttributesA((folder_ / "mem").c_str()), INVALID_FILE_ATTRIBUTES);
    const double d = 6.5;
    // The 8-byte writes overlap in steps of 4 and the last one covers bytes 92 to 99, so the
    // device is used right up to its end.
    for (unsigned offset = 0; offset <= 92; offset += 4)
        ASSERT_EQ(sim_.MMDPokeFD(1, offset, &d), 0);
    ASSERT_EQ(sim_.MMDPokeFD(-32768, 0, &d), 0);
    // The file is exactly as long as the device, not rounded up to a page.
    EXPECT_EQ(ReadFileBytes(folder_ / "mem\\device_1.mem").size(), 100u);
    // Files are made one device at a time: using two devices leaves the third without one.
    EXPECT_EQ(GetFileAttributesA((folder_ / "mem\\device_32767.mem").c_str()),
              INVALID_FILE_ATTRIBUTES);

    // Every byte set before the reset, the tail that is not a whole word too.
    const char ones = '\xFF';
    for (unsigned offset = 0; offset < 100; ++offset)
        ASSERT_EQ(sim_.MMDPokeB(1, offset, &ones), 0);
    EXPECT_EQ(sim_.resetDevice(1), 0);
    for (unsigned offset = 0; offset < 100; ++offset) {
        // Starts at 1, so a peek that reports success without storing anything fails the
        // comparison with 0.
        char byte = 1;
        ASSERT_EQ(sim_.MMDPeekB(1, offset, &byte), 0);
        ASSERT_EQ(byte, 0) << "offset " << offset;
    }
    double other = 0;
    ASSERT_EQ(sim_.MMDPeekFD(-32768, 0, &other), 0);
    EXPECT_EQ(other, d);  // another device keeps its memory
    EXPECT_EQ(sim_.resetDevice(2), 1);
    EXPECT_EQ(sim_.resetDevice(32767), 0);  // never used yet: mapped, and zero
}

// A file stands where a folder is needed, so mem cannot be created below it. The load still
// succeeds, because memory is mapped at a device's first use and not earlier.
TEST(SimProviderMapping, MemoryThatCannotBeMappedIsAFaultButTheSizeIsKnown)
{
    ScratchFolder folder;
    ScopedVariable localAppData("LOCALAPPDATA", folder.path().c_str());
    WriteFileBytes(folder / "blocker", "a file where the data folder should be");
    WriteFileBytes(folder / "sim.ini", "1 daq1 64\ndata-folder blocker\\mem\n");
    ScopedVariable config("PELMORA_SIM_CONFIG", (folder / "sim.ini").c_str());
    SimModule sim;
    ASSERT_TRUE(sim.loaded()) << sim.loadError();
    int value = 7;
    EXPECT_EQ(sim.MMDPokeL(1, 0, &value), 3);
    EXPECT_EQ(sim.MMDPeekL(1, 0, &value), 3);
    EXPECT_EQ(sim.PeekBlockByName("daq1", 0, &value, 4), 3);
    EXPECT_EQ(sim.MMDPeekL(1, 64, &value), 2);  // the range is checked first
    // None of the failed peeks has stored anything in the caller's variable.
    EXPECT_EQ(value, 7);
    EXPECT_EQ(sim.resetDevice(1), 3);
    unsigned int size = 0;
    // The size comes from the config and needs no mapped memory.
    EXPECT_EQ(sim.MMDAQNumOfUserDevRegs(1, &size), 0);
    EXPECT_EQ(size, 64u);
}

// Relies on no pelmora-sim.ini lying beside the DLL under test, since that file would be chosen
// before the built-in set.
TEST(SimProviderLoad, BuiltInDevicesInTheDefaultFolderWithoutAConfig)
{
    ScratchFolder folder;
    ScopedVariable localAppData("LOCALAPPDATA", folder.path().c_str());
    ScopedVariable config("PELMORA_SIM_CONFIG", nullptr);
    SimModule sim;
    ASSERT_TRUE(sim.loaded()) << sim.loadError();
    EXPECT_STREQ(sim.configSource(), "built-in");
    EXPECT_EQ(sim.dataFolder(), folder / "Pelmora\\Simulator");
    auto devices = sim.Devices();
    ASSERT_EQ(devices.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(devices[i].number, i);
        EXPECT_EQ(devices[i].name, "daq" + std::to_string(i));
        EXPECT_EQ(devices[i].sizeInBytes, 65536u);
    }
    const double d = 1e300;
    double back = 0;
    // 65528 + 8 = 65536, so this writes the last 8 bytes by number; the next line reads them back
    // by name.
    EXPECT_EQ(sim.MMDPokeFD(3, 65528, &d), 0);
    EXPECT_EQ(sim.PeekBlockByName("daq3", 65528, &back, 8), 0);
    EXPECT_EQ(back, d);
    EXPECT_EQ(sim.MMDPeekFD(4, 0, &back), 1);
    EXPECT_EQ(ReadFileBytes(folder / "Pelmora\\Simulator\\device_3.mem").size(), 65536u);
}

// The DLL refuses every bad config of the table, and its reason, with the
// file and the line, is in the refusal file of the default data folder.
TEST(SimProviderLoad, RefusesToLoadWithABadConfigAndSaysWhereAndWhy)
{
    ScratchFolder folder;
    ScopedVariable localAppData("LOCALAPPDATA", folder.path().c_str());
    const std::string file = folder / "bad.ini";
    // In the default data folder under LOCALAPPDATA, whatever folder the refused config itself
    // names.
    const std::string refusal = folder / "Pelmora\\Simulator\\pelmora-sim-error.txt";
    ScopedVariable config("PELMORA_SIM_CONFIG", file.c_str());
    for (const BadConfig &c : BadConfigs()) {
        SCOPED_TRACE(c.what);
        WriteFileBytes(file, c.text);
        // Removes the previous case's report, so that the text read below can come only from this
        // load.
        DeleteFileA(refusal.c_str());
        SimModule sim;
        EXPECT_FALSE(sim.loaded());
        // The code Windows gives when a DLL's entry point reports failure, as opposed to a DLL
        // that was not found.
        EXPECT_EQ(sim.loadError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
        // A refused load must not leave the module behind in the process.
        EXPECT_EQ(GetModuleHandleA(SimDllPath().c_str()), nullptr);
        std::string where = c.line > 0 ? file + ", line " + std::to_string(c.line) + ": "
                                       : file + ": ";
        std::string text = ReadFileBytes(refusal);
        size_t at = text.find(where);
        EXPECT_NE(at, std::string::npos) << text;
        // The search starts at the place already found, so the reason has to come after the file
        // and line it belongs to.
        EXPECT_NE(text.find(c.reason, at), std::string::npos) << text;
        EXPECT_NE(text.find("refused to load"), std::string::npos) << text;
        EXPECT_NE(text.find(SimDllPath()), std::string::npos) << text;
    }
    // A named file that does not exist is refused as well.
    DeleteFileA(file.c_str());
    // The variable still names the deleted file. The old report need not be removed first: the
    // earlier loads found their file, so none of them wrote this text.
    SimModule sim;
    EXPECT_FALSE(sim.loaded());
    EXPECT_NE(ReadFileBytes(refusal).find(file + ": cannot be opened: the file does not exist"),
              std::string::npos);
}

// Works on a copy of the DLL in a folder of its own, where a config can be put beside it without
// affecting the DLL the other tests load.
TEST(SimProviderLoad, ConfigBesideTheDllAndTheVariableBeforeIt)
{
    ScratchFolder folder;
    ScopedVariable localAppData("LOCALAPPDATA", folder.path().c_str());
    ScopedVariable unset("PELMORA_SIM_CONFIG", nullptr);
    CreateDirectoryA((folder / "sdk").c_str(), nullptr);
    const std::string copy = folder / "sdk\\gaverth.dll";
    ASSERT_TRUE(CopyFileA(SimDllPath().c_str(), copy.c_str(), FALSE));
    const std::string beside = folder / "sdk\\pelmora-sim.ini";
    WriteFileBytes(beside, "10 beside 32\ndata-folder mem\n");
    {
        // The block frees the DLL before the config changes. Loading a DLL that is still in the
        // process only returns the same module, and the new file would not be read.
        SimModule sim(copy);
        ASSERT_TRUE(sim.loaded()) << sim.loadError();
        EXPECT_EQ(sim.configSource(), beside);
        // The relative folder is taken from the config file's folder, here sdk.
        EXPECT_EQ(sim.dataFolder(), folder / "sdk\\mem");
        ASSERT_EQ(sim.deviceCount(), 1);
        EXPECT_STREQ(sim.Devices()[0].name, "beside");
    }
    // The numbers differ and the name repeats, so it is the name that gets the second line
    // refused.
    WriteFileBytes(beside, "10 beside 32\n11 beside 32\n");
    {
        SimModule sim(copy);
        EXPECT_FALSE(sim.loaded());
        EXPECT_NE(ReadFileBytes(folder / "Pelmora\\Simulator\\pelmora-sim-error.txt")
                      .find(beside + ", line 2: device name 'beside' is already on line 1"),
                  std::string::npos);
    }
    WriteFileBytes(folder / "named.ini", "12 named 32\n");
    // The bad file still lies beside the DLL. A successful load shows that it does no harm once
    // the variable names another file.
    ScopedVariable named("PELMORA_SIM_CONFIG", (folder / "named.ini").c_str());
    SimModule sim(copy);
    ASSERT_TRUE(sim.loaded()) << sim.loadError();
    EXPECT_EQ(sim.configSource(), folder / "named.ini");
    EXPECT_STREQ(sim.Devices()[0].name, "named");
}

}  // namespace
