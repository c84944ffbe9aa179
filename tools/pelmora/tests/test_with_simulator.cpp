// pelmora.exe against the real simulator, each invocation a process of its
// own, so that what one writes another reads. The tool, pelmora.dll and the
// simulator sit in one scratch folder and the tool runs on the Phar Lap
// setting, where pelmora.dll loads the gaverth.dll beside it; the devices
// come from a config in that folder, whose memory lives there too.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/wine_env.h"
#include "support/scratch.h"
#include "support/tool_runner.h"

namespace {

// Each test gets its own fixture object and so its own scratch folder, devices and config. Within
// a test, state passes from one command to the next through the memory files in that folder, not
// through this process. The order of commands in a test body therefore matters, while the order of
// the tests does not.
class ToolWithSimulator : public testing::Test {
protected:
    void SetUp() override
    {
        // Ends in a backslash, so the tests can append bare file names to it.
        folder_ = scratch_.path() + "\\";
        // A fatal failure here or at the copy below leaves SetUp, and gtest then skips the test
        // body, so no test runs against a half-filled folder.
        ASSERT_TRUE(CopyToolInto(folder_));
        simulator_ = folder_ + "gaverth.dll";
        ASSERT_TRUE(CopyFileA((ProgramFolder() + "..\\sim\\gaverth.dll").c_str(),
                              simulator_.c_str(), FALSE));
        config_ = folder_ + "rig.ini";
        // The tests count on these sizes: pump ends at offset 256 (0x100) and the third device at
        // 64. That third device is named 12 on purpose, so that its name can be mistaken for a
        // device number.
        WriteFileBytes(config_, "0  daq0  4096\n1  pump  256\n2  12    64\ndata-folder memory\n");
        // The pointer from config_ stays good for the whole test: config_ is a member, and tests
        // rewrite the file it names but do not assign the string again.
        environment_ = {{"OS", "PharLap"}, {"PELMORA_SIM_CONFIG", config_.c_str()}};
    }

    // Returns the result whatever the exit code, so refusals are tested through this one. Commands
    // that merely set the scene go through Ok.
    ToolResult Run(const std::vector<std::string> &args) const
    {
        return RunTool(args, environment_, folder_);
    }
    // Runs a command that must succeed and returns its output.
    std::string Ok(const std::vector<std::string> &args) const
    {
        // The checks below are EXPECTs, so a failed command is recorded and the test goes on with
        // whatever it printed. Even a successful command must leave stderr empty, so a stray
        // warning fails too. args must not be empty, since args[0] labels the failure.
        ToolResult result = Run(args);
        EXPECT_EQ(result.exitCode, 0) << args[0] << ": " << result.err;
        EXPECT_EQ(result.err, "");
        return result.out;
    }

    ScratchFolder scratch_{"pelmora-tool-sim"};
    std::string folder_, simulator_, config_;
    Environment environment_;
};

TEST_F(ToolWithSimulator, WhatOneProcessWritesTheNextReadsBackExactly)
{
    // The values sit at the edges of each type. Input may be signed, unsigned or hex, and the
    // output has one form: byte -1 comes back as 255, short 0xffff as -1. Float 16777217 is 2^24 +
    // 1, which a float cannot hold, so 16777216 is read. 4.9e-324 prints as 5e-324, the shortest
    // text for the same double. firstBytes is little-endian: -32768 is 0x8000, stored as 00 80.
    const struct {
        const char *type;
        std::vector<std::string> values;
        const char *read;        // what read prints for them
        const char *firstBytes;  // dump of the first value
    } cases[] = {
        {"byte", {"0", "255", "-1", "0x80", "127"}, "0\n255\n255\n128\n127\n", "00"},
        {"short", {"-32768", "32767", "0xffff"}, "-32768\n32767\n-1\n", "00 80"},
        {"int",
         {"-2147483648", "2147483647", "0x5a5a1234"},
         "-2147483648\n2147483647\n1515852340\n",
         "00 00 00 80"},
        {"float",
         {"0.1", "-0", "1e-45", "3.4028235e38", "-inf", "inf", "16777217"},
         "0.1\n-0\n1e-45\n3.4028235e+38\n-inf\ninf\n16777216\n",
         "cd cc cc 3d"},
        {"double",
         {"0.1", "-0", "4.9e-324", "1.7976931348623157e308", "2.718281828459045", "nan"},
         "0.1\n-0\n5e-324\n1.7976931348623157e+308\n2.718281828459045\nnan\n",
         "9a 99 99 99 99 99 b9 3f"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        // Written by device name and hex offset, then read below by device number and decimal
        // offset: daq0 is device 0 and 0x100 is 256, so both spellings must reach the same bytes.
        std::vector<std::string> write = {"write", c.type, "daq0", "0x100"};
        write.insert(write.end(), c.values.begin(), c.values.end());
        Ok(write);
        const std::string count = std::to_string(c.values.size());
        const std::string printed = Ok({"read", c.type, "0", "256", count});
        EXPECT_EQ(printed, c.read);
        const std::string dump = Ok({"dump", "daq0", "0x100", "16"});
        // The hex bytes start at column 10, after the eight-digit offset and two spaces.
        EXPECT_EQ(dump.substr(10, std::strlen(c.firstBytes)), c.firstBytes) << dump;

        // What read printed, written elsewhere, gives the same bytes.
        std::vector<std::string> again = {"write", c.type, "0", "0x200"};
        // One printed line becomes one argument, so the text that read prints must be accepted by
        // write as it stands, including -0, inf and nan.
        std::istringstream lines(printed);
        for (std::string line; std::getline(lines, line);)
            again.push_back(line);
        Ok(again);
        // Four bytes a value is more than byte and short need: five bytes give a length of 20, and
        // the extra ones are compared as untouched memory. The longest case, six doubles, takes 48
        // bytes and ends at 0x130, well short of the copy at 0x200.
        const std::string length =
            std::to_string(c.values.size() * (std::string(c.type) == "double" ? 8 : 4));
        const std::string original = Ok({"dump", "0", "0x100", length});
        const std::string copy = Ok({"dump", "0", "0x200", length});
        // Two empty dumps would compare equal below and prove nothing.
        ASSERT_FALSE(original.empty());
        // Equal but for the offsets at the start of each line.
        EXPECT_EQ(std::regex_replace(original, std::regex("^00000[12]", std::regex::multiline), ""),
                  std::regex_replace(copy, std::regex("^00000[12]", std::regex::multiline), ""));
        // Zeroes daq0, so the next type is checked against its own write and not against bytes
        // left by this one.
        Ok({"sim", "reset", "--sim-dll", simulator_, "0"});
    }
}

// Each refused write starts with values that would be valid alone, over memory holding other known
// values. A tool that wrote as it went would leave a 1 or 2 behind, and the read after it would
// show that.
TEST_F(ToolWithSimulator, AWriteThatIsRefusedWritesNothing)
{
    Ok({"write", "int", "pump", "0", "7", "8", "9"});
    // A bad third value: refused before any call.
    ToolResult bad = Run({"write", "int", "pump", "0", "1", "2", "x"});
    // Exit code 2 marks a command line that is wrong in itself. The refusals below, which depend
    // on the device, give 1.
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(Ok({"read", "int", "pump", "0", "3"}), "7\n8\n9\n");
    // The last of three values past the device's end: refused once the
    // size is known, before the first is written.
    Ok({"write", "int", "pump", "248", "5", "6"});
    // 248 + 3 x 4 = 260, past the 256 bytes of pump. The first two values would fit exactly, in
    // 248 to 255, which is why 5 and 6 are put there to be found again.
    ToolResult past = Run({"write", "int", "pump", "248", "1", "2", "3"});
    EXPECT_EQ(past.exitCode, 1);
    EXPECT_EQ(past.err, "pelmora: the 3 values from offset 0xf8 run past the end of device "
                        "\"pump\" (256 bytes); nothing was written\n");
    EXPECT_EQ(Ok({"read", "int", "pump", "248", "2"}), "5\n6\n");
    // One value past the end is the provider's to refuse.
    ToolResult one = Run({"write", "int", "pump", "253", "1"});
    // An int at 253 would end at 257, one byte too far. With a single value there is no earlier
    // one to protect, so the error shown is that of the library call, with its arguments and code.
    EXPECT_EQ(one.exitCode, 1);
    EXPECT_EQ(one.err, "pelmora: Pelmora_WriteIntegerByName(\"pump\", 0xfd, 1): -1004 Shared "
                       "memory offset invalid.\n");
    // 0xfffffffc + 8 wraps to 4 in 32-bit arithmetic, which would look like an offset inside the
    // device. The range check must refuse it all the same.
    ToolResult wrap = Run({"read", "double", "pump", "0xfffffffc"});
    EXPECT_EQ(wrap.exitCode, 1);
    EXPECT_EQ(wrap.err, "pelmora: Pelmora_ReadDoubleByName(\"pump\", 0xfffffffc): -1004 Shared "
                        "memory offset invalid.\n");
}

// An argument made of digits is taken as a device number, and the name: prefix makes it a name.
// The third device, number 2 and named 12, tells the two readings apart.
TEST_F(ToolWithSimulator, ANameThatLooksLikeANumberNeedsItsPrefix)
{
    // Offset 62 is the last at which a two-byte short fits in the 64 bytes.
    Ok({"write", "short", "name:12", "62", "-7"});
    EXPECT_EQ(Ok({"read", "short", "name:12", "62"}), "-7\n");
    EXPECT_EQ(Ok({"size", "name:12"}), "64\n");
    EXPECT_EQ(Ok({"size", "2"}), "64\n");  // device 2 is the one named 12
    // Without the prefix this asks for device number 12, which the config does not have. The
    // message shows 12 without quotes, as a number.
    ToolResult number = Run({"size", "12"});
    EXPECT_EQ(number.exitCode, 1);
    EXPECT_EQ(number.err, "pelmora: Pelmora_SharedMemorySize(12): -1005 Device not found.\n");
}

TEST_F(ToolWithSimulator, DumpShowsHexAndText)
{
    // The first five values spell Hello in ASCII. The 0, 0x7f and 0xe9 after it are bytes that the
    // text column must show as dots.
    Ok({"write", "byte", "pump", "0x1e", "72", "101", "108", "108", "111", "0", "0x7f", "0xe9"});
    // Starts two bytes before the written ones and ends two after, 0x1c to 0x27. The line begins
    // at the offset asked for, not at a multiple of 16, and a short line is padded so that the
    // text column keeps its place.
    EXPECT_EQ(Ok({"dump", "pump", "0x1c", "12"}),
              "0000001c  00 00 48 65 6c 6c 6f 00  7f e9 00 00              |..Hello.....|\n");
    // 0xf0 + 16 is exactly 0x100, the end of pump, and so still allowed. One byte more, below, is
    // refused as a whole: no part of the dump reaches stdout.
    EXPECT_EQ(Ok({"dump", "1", "0xf0", "16"}),
              "000000f0  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n");
    ToolResult past = Run({"dump", "1", "0xf0", "17"});
    EXPECT_EQ(past.exitCode, 1);
    EXPECT_EQ(past.out, "");
}

// Puts known values at both ends of pump, saves it, zeroes it and loads it back. The fixture file
// is also checked byte by byte, so that save and load cannot agree on a wrong format.
TEST_F(ToolWithSimulator, SaveResetAndLoadCarryAWholeDevice)
{
    Ok({"write", "int", "pump", "0", "11", "22", "33"});
    // A double at 248 fills the last eight bytes, so a save or load that stops short loses it.
    Ok({"write", "double", "pump", "248", "-2.5"});
    const std::string fixture = folder_ + "pump.bin";
    Ok({"save", "pump", fixture});
    const std::string bytes = ReadFileBytes(fixture);
    ASSERT_EQ(bytes.size(), 256u);
    // 11, 22 and 33 as little-endian ints. The length 12 is passed because the zero bytes would
    // otherwise end the string after its first character.
    EXPECT_EQ(bytes.substr(0, 12), std::string("\x0b\0\0\0\x16\0\0\0\x21\0\0\0", 12));
    // The gap between the three ints and the double: 12 + 236 = 248.
    EXPECT_EQ(bytes.substr(12, 236), std::string(236, '\0'));

    // Zeroed and read back as zero first, so the values found after the load can have come from
    // the file alone.
    Ok({"sim", "reset", "--sim-dll", simulator_, "pump"});
    EXPECT_EQ(Ok({"read", "int", "pump", "0", "3"}), "0\n0\n0\n");
    Ok({"load", "1", fixture});
    EXPECT_EQ(Ok({"read", "int", "pump", "0", "3"}), "11\n22\n33\n");
    EXPECT_EQ(Ok({"read", "double", "pump", "248"}), "-2.5\n");

    // Into a device of another size: refused, nothing written.
    ToolResult other = Run({"load", "name:12", fixture});
    EXPECT_EQ(other.exitCode, 1);
    EXPECT_EQ(other.err, "pelmora: " + fixture +
                             " holds 256 bytes and device \"12\" has 64; "
                             "nothing was written\n");
    // Had the first 64 bytes been loaded before the refusal, this would read 11.
    EXPECT_EQ(Ok({"read", "int", "2", "0"}), "0\n");
}

// The watch runs beside the test while other processes write. Each write waits for the watch to
// have printed the previous value where losing that value would change the outcome.
TEST_F(ToolWithSimulator, WatchPrintsEachChangeThatAnotherProcessMakes)
{
    // With --count 3 the watch ends by itself after its third line, which is what Finish relies
    // on. The first line is the value found at the start, here 0.
    RunningTool watch({"watch", "--interval", "20ms", "--count", "3", "int", "pump", "16"},
                      environment_, folder_);
    // Polls for up to about ten seconds (500 x 20 ms). It counts line ends, so a line still being
    // written is not taken as printed.
    auto waitForLines = [&](size_t lines) {
        for (int i = 0; i < 500; ++i) {
            std::string out = watch.OutputSoFar();
            if (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= lines)
                return true;
            Sleep(20);
        }
        return false;
    };
    // Without this wait the 5 could be in memory before the first sample, and the 0 would not be
    // printed.
    ASSERT_TRUE(waitForLines(1));
    Ok({"write", "int", "pump", "16", "5"});
    // The 5 must be on a line before -6 replaces it: two writes within one 20 ms interval could
    // show up as one change.
    ASSERT_TRUE(waitForLines(2));
    Ok({"write", "int", "pump", "16", "5"});  // no change, no line
    Ok({"write", "int", "pump", "16", "-6"});
    ToolResult result = watch.Finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // A local time with milliseconds and UTC offset, then the value, as in
    // 2026-05-04T11:02:07.250+02:00 -6.
    const std::regex line(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d) (-?\d+))");
    std::istringstream lines(result.out);
    std::vector<std::string> values, times;
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        times.push_back(match[1]);
        values.push_back(match[2]);
    }
    EXPECT_EQ(values, (std::vector<std::string>{"0", "5", "-6"}));
    ASSERT_EQ(times.size(), 3u);
    // The times are compared as text. Their fields have fixed widths and run from year to
    // millisecond, so with the same UTC offset text order is time order.
    EXPECT_LE(times[0], times[1]);
    EXPECT_LE(times[1], times[2]);
}

// First the listing of a good config, then the same commands after the config has been rewritten.
// Every command is a new process that loads the simulator afresh, so the change takes effect at
// the next run.
TEST_F(ToolWithSimulator, SimShowListsTheDevicesOrWhyTheConfigIsRefused)
{
    EXPECT_EQ(Ok({"sim", "show", "--sim-dll", simulator_}), "Simulator:   " + simulator_ +
                                                                "\nConfig:      " + config_ +
                                                                "\nData folder: " + folder_ +
                                                                "memory\nDevices:\n"
                                                                "  number  name  bytes\n"
                                                                "       0  daq0  4096\n"
                                                                "       1  pump  256\n"
                                                                "       2  12    64\n");
    // The simulator beside pelmora.exe, its config in the variable: what
    // the default path finds from bin/ is checked in ToolCommands.
    WriteFileBytes(config_, "0 daq0 4096\n# two more\n1 daq0 16\n");
    ToolResult refused = Run({"sim", "show", "--sim-dll", simulator_});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "");
    // Windows says just that the DLL's initialization failed (1114). The tool adds the reason,
    // with the config's path and both line numbers.
    EXPECT_EQ(refused.err, "pelmora: the simulator " + simulator_ +
                               " does not load: error 1114 (DLL initialization failed)\n"
                               "its config is refused: " +
                               config_ + ", line 3: device name 'daq0' is already on line 1\n");
    // pelmora.dll cannot load it either, and the tool says so.
    ToolResult read = Run({"read", "int", "0", "0"});
    // An ordinary read goes through pelmora.dll, which reports its own code, -1002, rather than
    // the config's fault.
    EXPECT_EQ(read.exitCode, 1);
    EXPECT_EQ(read.err, "pelmora: Pelmora_Init(): -1002 Unable to load DLL.\n");
}

// A file that is not the simulator is called what it is, and a system
// message names the file it is about.
TEST_F(ToolWithSimulator, SimShowSaysWhatAFileThatIsNotTheSimulatorIs)
{
    // A genuine DLL that loads but is not the simulator, against notes.dll below, which is no DLL
    // at all and fails to load with error 193.
    const std::string library = folder_ + "pelmora.dll";
    const std::string text = folder_ + "notes.dll";
    WriteFileBytes(text, "not a library\r\n");
    const struct {
        std::string path;
        std::string err;
    } cases[] = {
        {library, "pelmora: " + library +
                      " is not the simulator: it lacks the simulator's controls (the simulator is "
                      "the gaverth.dll in the sim folder)\n"},
        {text, "pelmora: the simulator " + text + " does not load: error 193 (Bad EXE format for " +
                   text + ")\n"},
        // Named with --sim-dll: no hint to name it.
        {folder_ + "none.dll", "pelmora: no simulator at " + folder_ + "none.dll\n"},
    };
    for (const auto &c : cases) {
        ToolResult result = Run({"sim", "show", "--sim-dll", c.path});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
}

// A device whose memory cannot be mapped fails every access: sim show and
// locate name it and the cause.
TEST_F(ToolWithSimulator, SimShowAndLocateNameADeviceThatCannotBeMapped)
{
    // The config's relative data folder, seen from the config's own folder. Putting a plain file
    // under this name makes every device fail to map.
    const std::string memory = folder_ + "memory";
    // The device table comes from the config, so it is expected in full even when no device can be
    // mapped.
    const std::string table = "Devices:\n  number  name  bytes\n       0  daq0  4096\n"
                              "       1  pump  256\n       2  12    64\n";
    const std::string showErr =
        "pelmora: the simulator cannot map the memory of every device (see Faults)\n";

    // The data folder is a file.
    WriteFileBytes(memory, "not a folder");
    ToolResult show = Run({"sim", "show", "--sim-dll", simulator_});
    EXPECT_EQ(show.exitCode, 1);
    EXPECT_EQ(show.err, showErr);
    // The cause is the same for all three devices, and the same text ends the messages of sim
    // show, locate and sim reset.
    const std::string isAFile = ": the data folder " + memory + " is a file\n";
    EXPECT_NE(show.out.find(table + "Faults:\n  device 0 (\"daq0\") cannot be mapped" + isAFile +
                            "  device 1 (\"pump\") cannot be mapped" + isAFile +
                            "  device 2 (\"12\") cannot be mapped" + isAFile),
              std::string::npos)
        << show.out;
    // Only the check line is tested here; locate prints other things too, hence a search and not a
    // comparison.
    ToolResult locate = Run({"locate"});
    EXPECT_NE(locate.out.find("  check: device 1 (\"pump\") cannot be mapped" + isAFile),
              std::string::npos)
        << locate.out;
    ToolResult reset = Run({"sim", "reset", "--sim-dll", simulator_, "pump"});
    EXPECT_EQ(reset.exitCode, 1);
    EXPECT_EQ(reset.err, "pelmora: the simulator cannot map the memory of device 1" + isAFile);
    // Must succeed, because the folder created next has the same path as this file.
    ASSERT_TRUE(DeleteFileA(memory.c_str()));

    // One device's file is a folder.
    ASSERT_TRUE(CreateDirectoryA(memory.c_str(), nullptr));
    // A device keeps its memory in device_N.mem, N being its number. A folder of that name blocks
    // pump alone, so the fault list below must start with device 1 and not with device 0.
    ASSERT_TRUE(CreateDirectoryA((memory + "\\device_1.mem").c_str(), nullptr));
    show = Run({"sim", "show", "--sim-dll", simulator_});
    EXPECT_EQ(show.exitCode, 1);
    EXPECT_NE(show.out.find(table + "Faults:\n  device 1 (\"pump\") cannot be mapped: its file " +
                            memory + "\\device_1.mem is a folder\n"),
              std::string::npos)
        << show.out;
    // Devices without files yet were not mapped to see: no files were made.
    EXPECT_EQ(GetFileAttributesA((memory + "\\device_0.mem").c_str()), INVALID_FILE_ATTRIBUTES);
    // Clears the way for the watch below, which needs a real file for pump.
    RemoveDirectoryA((memory + "\\device_1.mem").c_str());

    // Another process maps a device with the size of another config.
    RunningTool watch({"watch", "--duration", "5s", "int", "pump", "0"}, environment_, folder_);
    // The first line of output shows that the watch has pump mapped at 256 bytes. Until then the
    // clash of sizes below would depend on which process came first. The watch's five seconds keep
    // the mapping alive while sim show runs.
    for (int i = 0; i < 250 && watch.OutputSoFar().empty(); ++i)
        Sleep(20);
    ASSERT_FALSE(watch.OutputSoFar().empty());
    const std::string larger = folder_ + "larger.ini";
    // Lies in the same folder as rig.ini, so its data-folder line names the same memory; pump
    // alone differs, with 512 bytes for 256.
    WriteFileBytes(larger, "0  daq0  4096\n1  pump  512\n2  12    64\ndata-folder memory\n");
    Environment other = environment_;
    other["PELMORA_SIM_CONFIG"] = larger.c_str();
    // Calls RunTool directly because Run passes the fixture's environment, which still names the
    // first config.
    show = RunTool({"sim", "show", "--sim-dll", simulator_}, other, folder_);
    EXPECT_EQ(show.exitCode, 1);
    EXPECT_NE(show.out.find("Faults:\n  device 1 (\"pump\") cannot be mapped: another process maps "
                            "it with a smaller size: every process that shares the data folder "
                            "must give the device the same size (512 bytes here)\n"),
              std::string::npos)
        << show.out;
}

// Writes to two devices and resets one, so that a reset that clears too much shows as well as one
// that clears nothing.
TEST_F(ToolWithSimulator, SimResetZeroesOneDeviceByNumberOrName)
{
    Ok({"write", "int", "0", "0", "1"});
    Ok({"write", "int", "pump", "0", "2"});
    Ok({"sim", "reset", "--sim-dll", simulator_, "0"});
    EXPECT_EQ(Ok({"read", "int", "0", "0"}), "0\n");
    EXPECT_EQ(Ok({"read", "int", "pump", "0"}), "2\n");
    // A device asked for by number is reported bare and one asked for by name in quotes.
    const struct {
        const char *device;
        const char *err;
    } unknown[] = {{"9", "pelmora: the simulator has no device 9\n"},
                   {"valve", "pelmora: the simulator has no device \"valve\"\n"}};
    for (const auto &c : unknown) {
        ToolResult result = Run({"sim", "reset", "--sim-dll", simulator_, c.device});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, c.err);
    }
    ToolResult missing = Run({"sim", "reset", "--sim-dll", folder_ + "none\\gaverth.dll", "0"});
    EXPECT_EQ(missing.exitCode, 1);
    // Named with --sim-dll: no hint to name it.
    EXPECT_EQ(missing.err, "pelmora: no simulator at " + folder_ + "none\\gaverth.dll\n");
}

// A recording's rows: the header's fields and each row's, CR LF line ends
// taken off (ReadFileBytes keeps them; the CSV has nothing else).
std::vector<std::vector<std::string>> CsvRows(const std::string &text)
{
    std::vector<std::vector<std::string>> rows;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            // Recorded without stopping: the caller gets the whole rows read so far.
            ADD_FAILURE() << "a row without its CR LF: " << text.substr(start);
            break;
        }
        std::vector<std::string> fields;
        const std::string line = text.substr(start, end - start);
        std::size_t at = 0;
        // Splits at every comma and knows no quoting, which is enough for these recordings. Empty
        // fields are kept: "t,5,," gives four fields, the last two empty, so a failed read still
        // holds its column.
        for (std::size_t comma; (comma = line.find(',', at)) != std::string::npos; at = comma + 1)
            fields.push_back(line.substr(at, comma - at));
        fields.push_back(line.substr(at));
        rows.push_back(fields);
        // Steps over both characters of the CR LF.
        start = end + 2;
    }
    return rows;
}

// Milliseconds since the day began, from a row's UTC time; empty when the
// time is not in the form 2026-05-04T11:02:07.250Z.
std::vector<long> RowTimes(const std::vector<std::vector<std::string>> &rows)
{
    const std::regex form(R"(\d{4}-\d\d-\d\dT(\d\d):(\d\d):(\d\d)\.(\d{3})Z)");
    std::vector<long> times;
    // Starts at 1 because row 0 is the header.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        std::smatch m;
        if (!std::regex_match(rows[i][0], m, form)) {
            ADD_FAILURE() << "row " << i << ": time " << rows[i][0];
            return {};
        }
        // 11:02:07.250 gives ((11 x 60 + 2) x 60 + 7) x 1000 + 250 = 39727250.
        long t = ((std::stol(m[1]) * 60 + std::stol(m[2])) * 60 + std::stol(m[3])) * 1000 +
                 std::stol(m[4]);
        // The time of day falls back to zero at midnight, so a day is added: 86399900 followed by
        // 0 becomes 86399900, 86400000. Later rows are also smaller than the last stored time and
        // get the same day added, which keeps the sequence rising.
        if (!times.empty() && t < times.back())
            t += 24L * 60 * 60 * 1000;  // past midnight
        times.push_back(t);
    }
    return times;
}

// Reads the CSV while it is being recorded, to steer the writes and to see that no half row is
// ever visible, then checks the finished file row by row.
TEST_F(ToolWithSimulator, RecordWritesARowPerSampleWithWhatAnotherProcessWrote)
{
    // One entry a line: label, device, offset and type. count and tens lie side by side at 0 and
    // 4, so that one write command can set both.
    WriteFileBytes(folder_ + "rig.list", "# counts and constants\n"
                                         "count daq0 0 int\n"
                                         "tens  daq0 4 int\n"
                                         "raw   pump 3 byte\n"
                                         "level daq0 0x10 double\n");
    Ok({"write", "byte", "pump", "3", "200"});
    Ok({"write", "double", "daq0", "0x10", "-1.5"});
    const std::string csv = folder_ + "run.csv";
    // 200 samples 25 ms apart last about five seconds, and the four writes below have to land
    // within that time.
    RunningTool record({"record", "--interval", "25ms", "--count", "200", "--output", csv,
                        "rig.list"},
                       environment_, folder_);
    // Each value k goes in (count k, then tens 10k, one process) once the
    // recording has shown the one before; every read of the file so far
    // holds whole rows only.
    for (int k = 1; k <= 4; ++k) {
        bool seen = false;
        for (int i = 0; i < 500 && !seen; ++i) {
            const std::string text = ReadFileBytes(csv);
            ASSERT_TRUE(text.empty() || (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n"))
                << text;
            const std::vector<std::vector<std::string>> rows = CsvRows(text);
            // More than one row means there is a sample below the header. Waiting for k - 1
            // ensures that each count is recorded at least once before the next write replaces it.
            seen = rows.size() > 1 && rows.back()[1] == std::to_string(k - 1);
            if (!seen)
                Sleep(10);
        }
        ASSERT_TRUE(seen) << "count " << k - 1 << " never recorded";
        Ok({"write", "int", "daq0", "0", std::to_string(k), std::to_string(10 * k)});
    }
    const ToolResult result = record.Finish(60000);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");

    const std::vector<std::vector<std::string>> rows = CsvRows(ReadFileBytes(csv));
    // The header and 200 samples.
    ASSERT_EQ(rows.size(), 201u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "count", "tens", "raw", "level"}));
    EXPECT_EQ(RowTimes(rows).size(), 200u);
    int count = 0;
    std::vector<int> seen;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        ASSERT_EQ(rows[i].size(), 5u);
        const int now = std::stoi(rows[i][1]);
        // Counts only go up, one at a time, and tens follows within the
        // same write: a row may fall between its two values.
        EXPECT_TRUE(now == count || now == count + 1) << now;
        // Carried to the next row, where the count must be this one or one higher.
        count = now;
        if (seen.empty() || seen.back() != count)
            seen.push_back(count);
        const int tens = std::stoi(rows[i][2]);
        // In a row with count 3, tens may be 30, or still 20 if the sample fell between the two
        // values of the write. At count 0 nothing has been written, so the lagging value is ruled
        // out there.
        EXPECT_TRUE(tens == 10 * count || (count > 0 && tens == 10 * (count - 1))) << tens;
        EXPECT_EQ(rows[i][3], "200");
        EXPECT_EQ(rows[i][4], "-1.5");
    }
    // No count was missed, which the waits above make certain if the recorder works.
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(rows.back()[1], "4");
    EXPECT_EQ(rows.back()[2], "40");
}

// One good entry beside two that fail for different reasons: a device that does not exist and an
// offset, 0x1000, far past the 256 bytes of pump. The recording still runs to its end with exit
// code 0.
TEST_F(ToolWithSimulator, RecordLeavesAFailedReadEmptyAndSaysSoOnce)
{
    WriteFileBytes(folder_ + "rig.list",
                   "ok daq0 0 int\nmissing nosuch 0 int\npast pump 0x1000 short\n");
    Ok({"write", "int", "daq0", "0", "5"});
    const ToolResult result =
        Run({"record", "--interval", "100ms", "--count", "4", "rig.list"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // On a loaded machine a sample may fall late and its note join stderr;
    // that note is the timing test's business, not this one's.
    std::string failures;
    {
        std::istringstream err(result.err);
        for (std::string note; std::getline(err, note);)
            if (note.find(": skipped ") == std::string::npos &&
                note.find(": timing: ") == std::string::npos)
                failures += note + "\n";
    }
    // The good value, then two empty fields in place of the failed reads.
    const std::regex row(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,5,,)");
    std::istringstream lines(result.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "time,ok,missing,past");
    int rows = 0;
    for (; std::getline(lines, line); ++rows)
        EXPECT_TRUE(std::regex_match(line, row)) << line;
    EXPECT_EQ(rows, 4);
    // Four samples with two failing entries make eight failed reads, yet there is one note for
    // each entry, led by its label.
    EXPECT_EQ(failures,
              "pelmora: record: missing: Pelmora_ReadIntegerByName(\"nosuch\", 0x0): -1005 Device "
              "not found.\n"
              "pelmora: record: past: Pelmora_ReadShortByName(\"pump\", 0x1000): -1004 Shared "
              "memory offset invalid.\n");
}

// Checks each sample against the start time rather than against the sample before, so small delays
// that add up are caught.
TEST_F(ToolWithSimulator, RecordSamplesAtWholeIntervalsFromItsStart)
{
    WriteFileBytes(folder_ + "rig.list", "v daq0 0 int\n");
    const std::string csv = folder_ + "timed.csv";
    const ToolResult result =
        Run({"record", "--interval", "100ms", "--count", "8", "--output", csv, "rig.list"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::vector<long> times = RowTimes(CsvRows(ReadFileBytes(csv)));
    ASSERT_EQ(times.size(), 8u);
    const bool skipped = result.err.find("pelmora: record: skipped ") != std::string::npos;
    // Each sample falls on start + k x 100 ms, give or take the clock's
    // and the scheduler's slack; k only grows, and a slot passed over is
    // said on stderr, so the pattern holds without drift however the
    // machine is loaded.
    long slot = -1;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const long since = times[i] - times[0];
        // The nearest slot: 230 ms after the first sample gives (230 + 50) / 100 = 2, and the
        // sample is 30 ms off it. More than 40 ms off either way fails.
        const long k = (since + 50) / 100;
        EXPECT_LE(std::labs(since - k * 100), 40) << "sample " << i << " at +" << since << " ms";
        EXPECT_GT(k, slot) << "sample " << i;
        if (!skipped) {
            // With nothing skipped, sample i must sit in slot i. After a skip the slots run ahead
            // of the samples, and the checks above are all that can be asked.
            EXPECT_EQ(k, static_cast<long>(i)) << "sample " << i << " at +" << since << " ms";
        }
        slot = k;
    }
    EXPECT_NE(result.err.find("pelmora: record: timing: 8 samples, "), std::string::npos)
        << result.err;
}

// The notes of a recording on stderr: the slots each "skipped" note names
// and the final timing line's samples and skipped slots.
struct RecordTiming {
    // skippedNoted is the sum over the notes made along the way; skipped is the total in the final
    // line. They come from different messages, so a test can hold one against the other.
    std::uint64_t skippedNoted = 0, samples = 0, skipped = 0;
    // Tells a missing timing line from one whose numbers are zero.
    bool timingLine = false;
};

// Sorts every line of stderr into one of two forms, each of which must match the whole line.
// Anything else, such as a note of a failed read, is a test failure.
RecordTiming TimingOf(const std::string &err)
{
    RecordTiming timing;
    const std::regex skip(R"(pelmora: record: skipped (\d+) samples? due from [0-9.]+ ms after )"
                          R"(the start on: reading the list took longer than the interval)");
    const std::regex line(R"(pelmora: record: timing: (\d+) samples?, (\d+) skipped, lateness )"
                          R"(p50 [0-9.]+ ms, p99 [0-9.]+ ms, max [0-9.]+ ms)");
    std::istringstream notes(err);
    for (std::string note; std::getline(notes, note);) {
        std::smatch m;
        if (std::regex_match(note, m, skip)) {
            timing.skippedNoted += std::stoull(m[1]);
        } else if (std::regex_match(note, m, line)) {
            timing.samples = std::stoull(m[1]);
            timing.skipped = std::stoull(m[2]);
            timing.timingLine = true;
        } else {
            ADD_FAILURE() << "another note: " << note;
        }
    }
    return timing;
}

// Every slot of the duration is taken or said to be skipped, never both
// and never one past the end; the header names each unit.
TEST_F(ToolWithSimulator, RecordTakesOrReportsEverySlotOfItsDuration)
{
    std::string fifty, thousand;
    // A thousand four-byte ints end at byte 4000, inside the 4096 of daq0. The first fifty lines
    // also make the short list, where the first entry alone has a unit.
    for (int i = 0; i < 1000; ++i) {
        const std::string line = "v" + std::to_string(i) + " daq0 " + std::to_string(i * 4) + " int";
        thousand += line + "\n";
        if (i < 50)
            fifty += line + (i == 0 ? " rpm" : "") + "\n";
    }
    WriteFileBytes(folder_ + "fifty.list", fifty);
    WriteFileBytes(folder_ + "thousand.list", thousand);
    // slots counts the multiples of the interval from 0 up to but not including the duration. 250
    // ms in 1 s gives 0, 250, 500 and 750, so 4. 0.3 ms does not divide 1 s: slot 3333 falls at
    // 999.9 ms, so there are 3334.
    const struct {
        const char *interval, *duration, *list;
        std::uint64_t slots;
    } cases[] = {
        {"250ms", "1s", "fifty.list", 4},
        {"1ms", "2s", "fifty.list", 2000},
        // A thousand values take longer than 100 us to read: most slots are
        // skipped.
        {"100us", "1s", "thousand.list", 10000},
        {"0.3ms", "1s", "fifty.list", 3334},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.interval) + " for " + c.duration + " of " + c.list);
        // The same name in each case, so a recording must replace the file before it; rows left
        // over would break the count of samples below.
        const std::string csv = folder_ + "slots.csv";
        const ToolResult result = Run({"record", "--interval", c.interval, "--duration",
                                       c.duration, "--output", csv, c.list});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const std::vector<std::vector<std::string>> rows = CsvRows(ReadFileBytes(csv));
        ASSERT_GE(rows.size(), 2u);
        if (std::string(c.list) == "fifty.list") {
            EXPECT_EQ(rows[0][1], "v0 (rpm)");
            EXPECT_EQ(rows[0][2], "v1");
        }
        const RecordTiming timing = TimingOf(result.err);
        EXPECT_TRUE(timing.timingLine) << result.err;
        // Three sums tie the sources together: rows in the file equal the samples reported, the
        // notes add up to the reported skips, and samples plus skips make every slot of the
        // duration.
        EXPECT_EQ(timing.samples, rows.size() - 1);
        EXPECT_EQ(timing.skipped, timing.skippedNoted);
        EXPECT_EQ(timing.samples + timing.skipped, c.slots) << result.err;
    }
}


// Fills a small file system on purpose. The recording must fail with an error naming the file, and
// what is left on disk must end with a complete row.
TEST_F(ToolWithSimulator, RecordOnAFullDiskLeavesWholeRowsOnly)
{
    const std::string small = SmallFileSystem();
    if (small.empty())
        GTEST_SKIP() << "no file system of 1 MiB (mounting it needs root)";
    const std::string csv = small + "\\full.csv";
    // Deletes the file however the test ends, including the early return of a failed ASSERT. It
    // lies outside the scratch folder and would leave the small file system full for the next run.
    struct Remove {
        std::string path;
        ~Remove() { DeleteFileA(path.c_str()); }
    } remove{csv};
    std::string list;
    for (int i = 0; i < 50; ++i)
        list += "value_with_a_long_label_" + std::to_string(i) + " daq0 " + std::to_string(i * 4) +
                " int\n";
    WriteFileBytes(folder_ + "wide.list", list);
    // Makes the first column 11 characters wide. With a 24-character time, 49 fields of ",0", one
    // comma and the CR LF, a row is 136 bytes, so 20,000 rows need about 2.7 MB.
    Ok({"write", "int", "daq0", "0", "-2147483648"});
    // About 130 bytes a row, 20,000 rows: more than the file system holds.
    const ToolResult result = Run({"record", "--interval", "100us", "--count", "20000",
                                   "--output", csv, "wide.list"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("pelmora: cannot write " + csv + ": "), std::string::npos)
        << result.err;
    const std::string text = ReadFileBytes(csv);
    // Shows that the disk filled up after many rows and that the recording did not fail at its
    // start.
    ASSERT_GT(text.size(), 100000u);
    const std::vector<std::vector<std::string>> rows = CsvRows(text);
    // The time and fifty values. A last row cut off before its CR LF is reported by CsvRows.
    for (std::size_t i = 0; i < rows.size(); ++i)
        ASSERT_EQ(rows[i].size(), 51u) << "row " << i;
}

// Covers faults in the list and faults in the options. Each must give a failing exit code and
// nothing on stdout, not even the CSV header.
TEST_F(ToolWithSimulator, RecordRefusesABadListOrOptionsBeforeItStarts)
{
    WriteFileBytes(folder_ + "rig.list", "a daq0 0 int\na pump 0 int\n");
    // A null err means that the exit code and the empty stdout are checked but the wording is not.
    // The two lists named here but not yet written are made below, before the loop.
    const struct {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{"record", "rig.list"}, "pelmora: record: rig.list, line 2: label a is already on line 1\n"},
        {{"record", "none.list"}, nullptr},
        {{"record", "--count", "0", "rig.list"}, nullptr},
        {{"record", "--count", "2", "--duration", "1s", "rig.list"}, nullptr},
        {{"record", "--interval", "0", "rig.list"}, nullptr},
        {{"record", "--interval", "99us", "good.list"},
         "pelmora: record: --interval \"99us\" is shorter than 100us\n"},
        {{"record", "time.list"},
         "pelmora: record: time.list, line 1: label \"TIME\" would repeat the time column of "
         "record's CSV\n"},
    };
    WriteFileBytes(folder_ + "good.list", "a daq0 0 int\n");
    WriteFileBytes(folder_ + "time.list", "TIME daq0 0 int\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back() + " " + c.args[1]);
        const ToolResult result = Run(c.args);
        EXPECT_NE(result.exitCode, 0);
        EXPECT_EQ(result.out, "");
        if (c.err != nullptr) {
            // Compares the first line of stderr alone, so any text after it is left open.
            EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), c.err);
        }
    }
    WriteFileBytes(folder_ + "good.list", "a daq0 0 int\n");
    // The list is valid, so the refusal is due to --count 0. It must come before the output is
    // opened, or an empty never.csv would be left in the folder.
    ToolResult refused = Run({"record", "--count", "0", "--output", "never.csv", "good.list"});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(GetFileAttributesA((folder_ + "never.csv").c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
