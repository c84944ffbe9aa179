// pelmora.exe run as a user runs it, against the real pelmora.dll and the
// stand-in provider on the Phar Lap setting: each command's output and exit
// status, and bad input refused before any call.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelmora_tool_version.h"
#include "support/wine_env.h"
#include "support/scratch.h"
#include "support/tool_runner.h"

namespace {

// The environment that selects the Phar Lap setting, where the provider is loaded by its bare
// name. Tests that also need a trace copy it and add PELMORA_TRACE to the copy.
const Environment kPharLap = {{"OS", "PharLap"}};

// One run of the tool and what it must give. The cases are filled in by position, so the order of
// the fields matters; outPattern stands last with a default so that a case with a fixed output can
// leave it out. When it is set, out is not looked at.
struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // the whole of stdout, unless outPattern is set
    std::string err;  // the whole of stderr
    const char *outPattern = nullptr;
};

// Joins the words as they would be typed, to name the case in a failure message. Nothing is
// quoted, so an empty argument shows only as one more blank.
std::string Describe(const std::vector<std::string> &args)
{
    std::string text = "pelmora";
    for (const std::string &arg : args)
        text += " " + arg;
    return text;
}

// Runs the tool once and compares its exit status, stdout and stderr. The checks are EXPECTs, so
// one wrong result does not hide the others, and a loop over cases goes on to its end.
void Check(const Case &c, const Environment &environment = kPharLap,
           const std::string &folder = std::string())
{
    // The cases of a table fail at the same source lines, so only this text tells which of them
    // did.
    SCOPED_TRACE(Describe(c.args));
    ToolResult result = RunTool(c.args, environment, folder);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    // regex_match must cover the whole output, not find a part of it, so a pattern has to include
    // the final line end as well.
    if (c.outPattern != nullptr)
        EXPECT_TRUE(std::regex_match(result.out, std::regex(c.outPattern))) << result.out;
    else
        EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
}

// A full dump row of 16 zero bytes without its offset, which the test puts in front. Zero bytes
// show as dots in the text column.
const char kZeroLine[] = "  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n";

// The expected values are zeros because the tests count on each run of the tool starting with
// zeroed memory: floats are written to daq0 at offset 16 here, and the save test still expects
// daq0 to be 4096 zero bytes.
TEST(ToolCommands, EachCommandPrintsWhatAScriptReadsBack)
{
    const std::string version = std::string("pelmora ") + PELMORA_TOOL_VERSION + "\n";
    // In the dump case, 20 bytes from 0x10 make a full row and one of 4 bytes at 0x20. The 39
    // blanks keep the text column in place: 12 missing bytes of 3 columns each, 1 for the gap in
    // the middle of the row and 2 before the bar. The times that watch prints differ from run to
    // run, so its cases use a pattern.
    const Case cases[] = {
        {{"--version"}, 0, version, ""},
        {{"size", "0"}, 0, "4096\n", ""},
        {{"size", "daq3"}, 0, "4096\n", ""},
        {{"size", "name:daq1"}, 0, "4096\n", ""},
        {{"read", "int", "0", "0"}, 0, "0\n", ""},
        {{"read", "double", "daq2", "0x8", "3"}, 0, "0\n0\n0\n", ""},
        {{"read", "byte", "1", "4095"}, 0, "0\n", ""},
        {{"write", "int", "0", "0", "1", "-2", "0x7fffffff"}, 0, "", ""},
        {{"write", "float", "daq0", "16", "-inf", "-1.5e3", "nan"}, 0, "", ""},
        {{"write", "--", "byte", "0", "0", "-128"}, 0, "", ""},
        {{"write", "int", "0", "0", "1", "--", "-2"}, 0, "", ""},
        {{"dump", "0", "0x10", "20"},
         0,
         std::string("00000010") + kZeroLine + "00000020  00 00 00 00" + std::string(39, ' ') +
             "|....|\n",
         ""},
        {{"watch", "--count", "1", "short", "0", "0"},
         0,
         "",
         "",
         R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d 0\n)"},
        {{"watch", "-i", "50ms", "-d", "0.3", "double", "daq1", "8"}, 0, "", "", R"(\S+ 0\n)"},
        {{"errors", "-1004", "7", "0x0"},
         0,
         " -1004  StatusOffsetInvalid         Shared memory offset invalid.\n"
         "     7  -                           Unknown error.\n"
         "     0  StatusOk                    Unknown error.\n",
         ""},
    };
    for (const Case &c : cases)
        Check(c);
}

// The whole list is compared, so a status added, dropped or moved fails here. StatusOk has the
// text "Unknown error.", the same that a code without a name, such as 7 above, gets.
TEST(ToolCommands, ErrorsListsEveryStatusWithTheLibrarysMessage)
{
    ToolResult result = RunTool({"errors"}, kPharLap);
    EXPECT_EQ(result.exitCode, 0);
    // The order is 0 first, then downwards from -1000, with the codes set to the right in six
    // columns.
    EXPECT_EQ(result.out,
              "     0  StatusOk                    Unknown error.\n"
              " -1000  StatusRuntimeNotRegistered  Dravex RT can not be found in registry.\n"
              " -1001  StatusProviderFileNotFound  Unable to find Dravex RT gaverth.dll file.\n"
              " -1002  StatusLoadLibraryFailed     Unable to load DLL.\n"
              " -1003  StatusEntryPointMissing     Unable to locate function when loading DLL.\n"
              " -1004  StatusOffsetInvalid         Shared memory offset invalid.\n"
              " -1005  StatusDeviceNotFound        Device not found.\n"
              " -1006  StatusOutOfMemory           Out of memory.\n"
              " -1007  StatusRegistryReadError     Error reading registry.\n"
              " -1008  StatusInvalidParameter      Invalid parameter passed to function.\n"
              " -1009  StatusProviderUnknownError  Unknown Dravex Error.\n");
}

// A failed call gives exit status 1, an empty stdout and one line on stderr that names the
// function, its arguments with the offset in hexadecimal, the code and the message. The function
// tells how DEVICE was understood: a number goes to the plain one, a name to the ByName one, and
// "name:0" is a name although it looks like a number.
TEST(ToolCommands, AFailedStatusNamesTheCallItsCodeAndMessage)
{
    // Where the limits come from, with 4096 bytes in a device: an int at 4093 would need bytes up
    // to 4096, one past the last, 4095. Three bytes from 4094 read 4094 and 4095 and fail at 4096,
    // which is 0x1000; the two values already read are not printed. A double at 4090 (0xffa) would
    // end at 4097.
    const Case cases[] = {
        {{"read", "int", "0", "4093"},
         1,
         "",
         "pelmora: Pelmora_ReadInteger(0, 0xffd): -1004 Shared memory offset invalid.\n"},
        {{"read", "byte", "0", "4094", "3"},
         1,
         "",
         "pelmora: Pelmora_ReadByte(0, 0x1000): -1004 Shared memory offset invalid.\n"},
        {{"read", "int", "9", "0"},
         1,
         "",
         "pelmora: Pelmora_ReadInteger(9, 0x0): -1005 Device not found.\n"},
        {{"read", "short", "daq9", "0"},
         1,
         "",
         "pelmora: Pelmora_ReadShortByName(\"daq9\", 0x0): -1005 Device not found.\n"},
        {{"read", "float", "name:0", "0"},
         1,
         "",
         "pelmora: Pelmora_ReadFloatByName(\"0\", 0x0): -1005 Device not found.\n"},
        {{"size", "-1"}, 1, "", "pelmora: Pelmora_SharedMemorySize(-1): -1005 Device not found.\n"},
        {{"write", "double", "0", "4090", "2.5"},
         1,
         "",
         "pelmora: Pelmora_WriteDouble(0, 0xffa, 2.5): -1004 Shared memory offset invalid.\n"},
        {{"write", "short", "daq7", "0", "-5"},
         1,
         "",
         "pelmora: Pelmora_WriteShortByName(\"daq7\", 0x0, -5): -1005 Device not found.\n"},
        // Lengths are checked against the device's size before any read.
        {{"dump", "0", "4090", "10"},
         1,
         "",
         "pelmora: the 10 bytes from offset 0xffa run past the end of device 0 (4096 bytes); "
         "nothing was read\n"},
        {{"dump", "0", "0", "0xFFFFFFFF"},
         1,
         "",
         "pelmora: the 4294967295 bytes from offset 0x0 run past the end of device 0 (4096 "
         "bytes); nothing was read\n"},
        {{"watch", "int", "5", "0"},
         1,
         "",
         "pelmora: Pelmora_ReadInteger(5, 0x0): -1005 Device not found.\n"},
        {{"save", "daq5", "unused.bin"},
         1,
         "",
         "pelmora: Pelmora_SharedMemorySizeByName(\"daq5\"): -1005 Device not found.\n"},
        // A word that begins with a slash is an argument, never a switch.
        {{"read", "int", "/5", "0"},
         1,
         "",
         "pelmora: Pelmora_ReadIntegerByName(\"/5\", 0x0): -1005 Device not found.\n"},
    };
    for (const Case &c : cases)
        Check(c);
}

// Help counts as success and goes to stdout alone. It is given even when the other arguments are
// incomplete, as in "write int 0 0 --help", which has no VALUE.
TEST(ToolCommands, HelpStartsWithTheUsageLineOnStdout)
{
    const struct {
        std::vector<std::string> args;
        const char *usage;
    } cases[] = {
        {{"--help"}, "Usage: pelmora [--help] [--version] COMMAND [ARGS...]\n"},
        {{"-h"}, "Usage: pelmora [--help] [--version] COMMAND [ARGS...]\n"},
        {{"read", "--help"}, "Usage: pelmora read TYPE DEVICE OFFSET [COUNT]\n"},
        {{"write", "-h"}, "Usage: pelmora write TYPE DEVICE OFFSET VALUE...\n"},
        {{"write", "int", "0", "0", "--help"},
         "Usage: pelmora write TYPE DEVICE OFFSET VALUE...\n"},
        {{"size", "--help"}, "Usage: pelmora size DEVICE\n"},
        {{"dump", "--help"}, "Usage: pelmora dump DEVICE OFFSET LENGTH\n"},
        {{"watch", "--help"},
         "Usage: pelmora watch [--interval TIME] [--count N] [--duration TIME] TYPE DEVICE "
         "OFFSET\n"},
        {{"save", "--help"}, "Usage: pelmora save DEVICE FILE\n"},
        {{"load", "--help"}, "Usage: pelmora load DEVICE FILE\n"},
        {{"errors", "--help"}, "Usage: pelmora errors [CODE...]\n"},
        {{"locate", "--help"}, "Usage: pelmora locate\n"},
        {{"sim", "--help"}, "Usage: pelmora sim COMMAND [ARGS...]\n"},
        {{"sim", "register", "--help"},
         "Usage: pelmora sim register [--version VERSION] [--sim-dll PATH]\n"},
        {{"sim", "unregister", "--help"}, "Usage: pelmora sim unregister [--version VERSION]\n"},
        {{"trace", "--help"}, "Usage: pelmora trace [--follow [--duration TIME]] FILE\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Describe(c.args));
        ToolResult result = RunTool(c.args, kPharLap);
        EXPECT_EQ(result.exitCode, 0);
        // Only the start is compared, cut to the length of the usage line, as the rest of the help
        // follows it.
        EXPECT_EQ(result.out.substr(0, std::strlen(c.usage)), c.usage);
        EXPECT_EQ(result.err, "");
    }
    // The overview names every command.
    ToolResult overview = RunTool({"--help"}, kPharLap);
    // The search takes in the line start, the two blanks of indent and the blank after the name,
    // so a command mentioned inside a sentence or as part of a longer word does not count.
    for (const char *command :
         {"read", "write", "size", "dump", "watch", "save", "load", "errors", "sim", "locate",
          "trace"})
        EXPECT_NE(overview.out.find("\n  " + std::string(command) + " "), std::string::npos)
            << command;
}

// The help's closing paragraph explains the forms of the arguments the
// command takes, and no others.
TEST(ToolCommands, HelpExplainsTheArgumentsTheCommandTakes)
{
    // The flags say which explanations the command's help must hold. Each is compared with what is
    // found, so an explanation that does not belong fails the test just as a missing one does.
    const struct {
        std::vector<std::string> args;
        bool type, offset, wordsAreArguments;
    } cases[] = {
        {{"read", "--help"}, true, true, false},
        {{"watch", "--help"}, true, true, false},
        {{"write", "--help"}, true, true, true},
        {{"dump", "--help"}, false, true, false},
        {{"size", "--help"}, false, false, false},
        {{"save", "--help"}, false, false, false},
        {{"load", "--help"}, false, false, false},
        {{"sim", "reset", "--help"}, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Describe(c.args));
        std::string help = RunTool(c.args, kPharLap).out;
        // The help is wrapped into lines, and a sentence may break anywhere between words. With
        // line ends turned into blanks it can be searched for as one piece.
        std::replace(help.begin(), help.end(), '\n', ' ');
        // Looks into help by reference, so it sees the text with its line ends already replaced.
        auto says = [&help](const char *text) { return help.find(text) != std::string::npos; };
        EXPECT_TRUE(says("DEVICE is a device number")) << help;
        EXPECT_EQ(says("TYPE is byte, short, int, float or double."), c.type) << help;
        EXPECT_EQ(says("OFFSET and the counts are decimal"), c.offset) << help;
        // A command has either this rule or the one below, never both: where every word is an
        // argument, a leading minus sign needs no "--".
        EXPECT_EQ(says("goes after -- (pelmora size -- -pump) or after name:"),
                  !c.wordsAreArguments)
            << help;
        EXPECT_EQ(says("Every word after the command's name is an argument"),
                  c.wordsAreArguments)
            << help;
    }
}

// pelmora.exe with its standard output on a full disk (Wine's Z:\dev\full):
// its exit status, and what it said on stderr through *err.
int RunOnFullDisk(const std::vector<std::string> &args, std::string *err)
{
    // The third field makes the handles inheritable. That and the TRUE passed to CreateProcessA
    // are both needed for the child to write to them.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE full = CreateFileA("Z:\\dev\\full", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherit, OPEN_EXISTING, 0, nullptr);
    char temp[MAX_PATH], errPath[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // With 0 as its number, GetTempFileNameA picks a free name and creates the file, which
    // CREATE_ALWAYS then opens again, emptied.
    GetTempFileNameA(temp, "err", 0, errPath);
    HANDLE errors = CreateFileA(errPath, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                0, nullptr);
    // The arguments are joined without quotes, so one that holds a blank would reach the tool as
    // two.
    std::string line = "pelmora.exe";
    for (const std::string &arg : args)
        line += " " + arg;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    // Without this flag the two handles set below are ignored and the child would not write to the
    // full disk.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = full;
    startup.hStdError = errors;
    PROCESS_INFORMATION info{};
    // Stays 99 when the device cannot be opened or the process does not start, so that neither is
    // mistaken for the status 1 that the test expects.
    DWORD code = 99;
    if (full != INVALID_HANDLE_VALUE &&
        CreateProcessA((ProgramFolder() + "pelmora.exe").c_str(), &line[0], nullptr, nullptr,
                       TRUE, 0, nullptr, nullptr, &startup, &info)) {
        // A tool still running after 30 seconds leaves STILL_ACTIVE (259) as its code, which fails
        // the test instead of hanging it.
        WaitForSingleObject(info.hProcess, 30000);
        GetExitCodeProcess(info.hProcess, &code);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    CloseHandle(full);
    // The handle was opened without FILE_SHARE_DELETE, so the file can be deleted only after it is
    // closed.
    CloseHandle(errors);
    *err = ReadFileBytes(errPath);
    DeleteFileA(errPath);
    return static_cast<int>(code);
}

// Output that cannot be written is a failure, help and version included.
TEST(ToolCommands, OutputToAFullDiskFails)
{
    // The first element spells out its type, and the type of the bare braces after it is deduced
    // from that.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"--version"}, {"size", "--help"}, {"errors"}}) {
        SCOPED_TRACE(Describe(args));
        std::string err;
        EXPECT_EQ(RunOnFullDisk(args, &err), 1);
        // The bytes come straight from the file, so the line ends in CR LF here, while the texts
        // that RunTool gives are compared with a bare line feed.
        EXPECT_EQ(err, "pelmora: cannot write to standard output\r\n");
    }
}

// locate says whether the library's lines reach the trace by what became of
// its own Pelmora_Init's line, not by whether the file opens.
TEST(ToolCommands, LocateSaysWhenTheTraceCannotBeWritten)
{
    // A copy, so that the trace does not reach the tests that use kPharLap itself.
    Environment traced = kPharLap;
    traced["PELMORA_TRACE"] = "Z:\\dev\\full";
    ToolResult full = RunTool({"locate"}, traced);
    // A trace that cannot be written is reported but is no failure of locate, which still exits
    // with 0.
    EXPECT_EQ(full.exitCode, 0) << full.err;
    EXPECT_NE(full.out.find("Call trace: on, PELMORA_TRACE is \"Z:\\dev\\full\"\n  pelmora.dll's "
                            "lines do not reach it: it is not a file on disk; calls go on untraced\n"),
              std::string::npos)
        << full.out;

    ScratchFolder scratch("pelmora-locate-trace");
    const std::string folder = scratch.path() + "\\";
    const std::string trace = folder + "calls.log";
    traced["PELMORA_TRACE"] = trace.c_str();
    // The order of the two runs matters: the file does not exist yet, so this run's Pelmora_Init
    // creates it and locate says so. The next run finds it there and speaks only of appending.
    ToolResult created = RunTool({"locate"}, traced);
    EXPECT_NE(created.out.find("  Pelmora_Init created it, and lines are appended to it; "
                               "'pelmora trace' summarises them\n"),
              std::string::npos)
        << created.out;
    ToolResult appended = RunTool({"locate"}, traced);
    EXPECT_NE(appended.out.find("  lines are appended to it; 'pelmora trace' summarises them\n"),
              std::string::npos)
        << appended.out;
    // 300 characters pass the limit of 259 by themselves, however short the scratch folder's path
    // is. The length in the message is that of the whole path, so it is worked out from the
    // string.
    const std::string tooLong = folder + std::string(300, 'x') + ".log";
    traced["PELMORA_TRACE"] = tooLong.c_str();
    ToolResult off = RunTool({"locate"}, traced);
    EXPECT_NE(off.out.find("Call trace: off (PELMORA_TRACE is " + std::to_string(tooLong.size()) +
                           " bytes long; pelmora.dll takes at most 259)\n"),
              std::string::npos)
        << off.out;
}

// pelmora.exe and pelmora.dll in a folder without a provider: any call
// would fail Pelmora_Init with -1002 and say so, so bad input that exits 2
// without a word of the library made no call.
class ToolWithoutProvider : public testing::Test {
protected:
    // Runs before each test, with a scratch folder of its own. The ASSERT ends the test when the
    // copy fails, since the runs below would then have no tool to start.
    void SetUp() override
    {
        folder_ = scratch_.path() + "\\";
        ASSERT_TRUE(CopyToolInto(folder_));
    }
    ScratchFolder scratch_{"pelmora-no-provider"};
    std::string folder_;
};

// What the help says of arguments that begin with a minus sign: each of
// these reaches Pelmora_Init (which fails here) as an argument.
TEST_F(ToolWithoutProvider, ArgumentsThatBeginWithAMinusSignAreTakenAsTheHelpSays)
{
    // The cases cover the ways in: a negative device number, a name after "--", a name after
    // "name:", and write, whose words are arguments even when they begin with a minus sign.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"read", "int", "-7", "0"},
          {"size", "--", "-pump"},
          {"size", "name:-pump"},
          {"write", "int", "-pump", "0", "-1"},
          {"write", "float", "0", "0", "-inf"}}) {
        SCOPED_TRACE(Describe(args));
        ToolResult result = RunTool(args, kPharLap, folder_);
        // Status 1 means that a library call failed, 2 that the input was refused. A 2 here would
        // mean that the word was taken for an option or otherwise turned down.
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, "pelmora: Pelmora_Init(): -1002 Unable to load DLL.\n");
    }
}

// Covers each kind of refusal: no command or an unknown one, unknown options, missing or surplus
// arguments, and numbers that are malformed or out of range. Because there is no provider in the
// folder, status 2 with these exact lines also shows that Pelmora_Init was not reached.
TEST_F(ToolWithoutProvider, BadInputIsRefusedWithTheUsageLineBeforeAnyCall)
{
    // Some of the limits: two ints from 0xfffffffc would put the second at 0x100000000, past a
    // 32-bit offset, as would two bytes from 0xffffffff. -1e39 is beyond the largest float, about
    // 3.4e38, and 1e-50 is below the smallest, about 1.4e-45. A message numbers the VALUE only
    // when several were given: "VALUE 3" for the third, plain "VALUE" for one alone. All values
    // are checked before the first is written, hence "nothing was written".
    const struct {
        std::vector<std::string> args;
        const char *what;   // the first line of stderr, after "pelmora: "
        const char *usage;  // the second line
    } cases[] = {
        {{}, "a command is needed", "pelmora [--help] [--version] COMMAND [ARGS...]"},
        {{"frobnicate"},
         "unknown command \"frobnicate\"",
         "pelmora [--help] [--version] COMMAND [ARGS...]"},
        {{"--bogus"},
         "unknown option \"--bogus\"",
         "pelmora [--help] [--version] COMMAND [ARGS...]"},
        {{"sim"}, "sim: a command is needed", "pelmora sim COMMAND [ARGS...]"},
        {{"sim", "-x", "register"}, "sim: unknown option \"-x\"", "pelmora sim COMMAND [ARGS...]"},
        {{"size", "--device=0"}, "size: unknown option \"--device\"", "pelmora size DEVICE"},
        {{"size", "-pump"},
         "size: unknown option \"-pump\" (an argument that begins with a minus sign goes after "
         "--)",
         "pelmora size DEVICE"},
        {{"size", "--", "0", "1"}, "size: unexpected argument \"1\"", "pelmora size DEVICE"},
        {{"read", "int", "0", "0", "1", "--", "2"},
         "read: unexpected argument \"2\"",
         "pelmora read TYPE DEVICE OFFSET [COUNT]"},
        {{"sim", "frob"}, "sim: unknown command \"frob\"", "pelmora sim COMMAND [ARGS...]"},
        {{"read", "long", "0", "0"},
         "read: unknown TYPE \"long\" (byte, short, int, float or double)",
         "pelmora read TYPE DEVICE OFFSET [COUNT]"},
        {{"trace"}, "trace: FILE is required", "pelmora trace [--follow [--duration TIME]] FILE"},
        {{"trace", ""}, "trace: FILE is empty", "pelmora trace [--follow [--duration TIME]] FILE"},
        {{"trace", "--duration", "1s", "x.log"},
         "trace: --duration needs --follow",
         "pelmora trace [--follow [--duration TIME]] FILE"},
        {{"read", "int", "0"},
         "read: OFFSET is required",
         "pelmora read TYPE DEVICE OFFSET [COUNT]"},
        {{"read", "int", "0", "0", "1", "2"},
         "read: unexpected argument \"2\"",
         "pelmora read TYPE DEVICE OFFSET [COUNT]"},
        {{"read", "int", "0", "-1"},
         "read: OFFSET \"-1\" is not a number (decimal, or hexadecimal after 0x)",
         "pelmora read TYPE DEVICE OFFSET [COUNT]"},
        {{"read", "int", "0", "0x100000000"},
         "read: OFFSET \"0x100000000\" is larger than 4294967295",
         "pelmora read TYPE DEVICE OFFSET [COUNT]"},
        {{"read", "int", "40000", "0"},
         "read: device number \"40000\" is outside -32768..32767 (name:40000 names a device of "
         "that name)",
         "pelmora read TYPE DEVICE OFFSET [COUNT]"},
        {{"read", "int", "0", "0", "0"},
         "read: COUNT must be at least 1",
         "pelmora read TYPE DEVICE OFFSET [COUNT]"},
        {{"read", "short", "daq1", "0", "-3"},
         "read: COUNT \"-3\" must be a positive number",
         "pelmora read TYPE DEVICE OFFSET [COUNT]"},
        {{"dump", "0", "0", "-16"},
         "dump: LENGTH \"-16\" must be a positive number",
         "pelmora dump DEVICE OFFSET LENGTH"},
        {{"read", "int", "0", "0xfffffffc", "2"},
         "read: COUNT values would reach offset 0x100000000, past the last offset 0xffffffff",
         "pelmora read TYPE DEVICE OFFSET [COUNT]"},
        {{"write", "int", "0", "0"},
         "write: VALUE is required",
         "pelmora write TYPE DEVICE OFFSET VALUE..."},
        {{"write", "int", "0", "0", "1", "2", "x"},
         "write: VALUE 3 \"x\" is not an int (decimal, or hexadecimal after 0x); nothing was "
         "written",
         "pelmora write TYPE DEVICE OFFSET VALUE..."},
        {{"write", "short", "0", "0", "40000"},
         "write: VALUE \"40000\" does not fit a short (-32768..32767); nothing was written",
         "pelmora write TYPE DEVICE OFFSET VALUE..."},
        {{"write", "float", "0", "0", "1", "-1e39"},
         "write: VALUE 2 \"-1e39\" is too large for a float (it would be infinite); nothing "
         "was written",
         "pelmora write TYPE DEVICE OFFSET VALUE..."},
        {{"write", "float", "0", "0", "1e-50"},
         "write: VALUE \"1e-50\" is too small for a float (it would be 0); nothing was written",
         "pelmora write TYPE DEVICE OFFSET VALUE..."},
        {{"write", "byte", "0", "0xffffffff", "1", "2"},
         "write: the VALUEs would reach offset 0x100000000, past the last offset 0xffffffff",
         "pelmora write TYPE DEVICE OFFSET VALUE..."},
        {{"size"}, "size: DEVICE is required", "pelmora size DEVICE"},
        {{"size", "name:"}, "size: DEVICE \"name:\" names no device", "pelmora size DEVICE"},
        {{"size", "3x"},
         "size: DEVICE \"3x\" is neither a device number nor a name (name:3x names a device of "
         "that name)",
         "pelmora size DEVICE"},
        {{"dump", "0", "0", "0"},
         "dump: LENGTH must be at least 1",
         "pelmora dump DEVICE OFFSET LENGTH"},
        {{"watch", "-i", "0", "int", "0", "0"},
         "watch: --interval \"0\" is not a whole number of milliseconds of at least 1 ms",
         "pelmora watch [--interval TIME] [--count N] [--duration TIME] TYPE DEVICE OFFSET"},
        {{"watch", "-n", "0", "int", "0", "0"},
         "watch: --count must be at least 1",
         "pelmora watch [--interval TIME] [--count N] [--duration TIME] TYPE DEVICE OFFSET"},
        {{"watch", "--every", "1", "int", "0", "0"},
         "watch: unknown option \"--every\"",
         "pelmora watch [--interval TIME] [--count N] [--duration TIME] TYPE DEVICE OFFSET"},
        {{"save", "0"}, "save: FILE is required", "pelmora save DEVICE FILE"},
        {{"load", "daq0", ""}, "load: FILE is empty", "pelmora load DEVICE FILE"},
        {{"errors", "x"},
         "errors: CODE \"x\" is not an int (decimal, or hexadecimal after 0x)",
         "pelmora errors [CODE...]"},
        {{"locate", "now", "please"},
         "locate: unexpected arguments \"now\" \"please\"",
         "pelmora locate"},
        {{"sim", "register", "--version", "0.1"},
         "sim register: version \"0.1\" is not one to three numbers separated by dots, the "
         "first at least 1 (such as 10.0.2)",
         "pelmora sim register [--version VERSION] [--sim-dll PATH]"},
        {{"sim", "register", "--sim-dll", "C:\\sim\\other.dll"},
         "sim register: --sim-dll \"C:\\sim\\other.dll\" must be a file named gaverth.dll, the "
         "name the library loads",
         "pelmora sim register [--version VERSION] [--sim-dll PATH]"},
        {{"sim", "unregister", "--version", "x"},
         "sim unregister: version \"x\" is not one to three numbers separated by dots, the "
         "first at least 1 (such as 10.0.2)",
         "pelmora sim unregister [--version VERSION]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Describe(c.args));
        ToolResult result = RunTool(c.args, kPharLap, folder_);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.out, "");
        // The command's words stand in the usage line before its arguments.
        std::istringstream words(c.usage);
        // Collects the command's words from the usage line for the closing hint. "pelmora sim
        // register [--version VERSION]" gives "sim register ", and "pelmora size DEVICE" gives
        // "size ", as reading stops at a bracket or a capital letter. For "pelmora [--help]" it
        // stays empty, and the hint is "pelmora --help".
        std::string word, command;
        words >> word;
        while (words >> word && word[0] != '[' &&
               !std::isupper(static_cast<unsigned char>(word[0])))
            command += word + " ";
        // The whole of stderr is compared, three lines in all: the reason, the usage and the hint.
        EXPECT_EQ(result.err, "pelmora: " + std::string(c.what) + "\nUsage: " + c.usage +
                                  "\nRun 'pelmora " + command + "--help' for more information.\n");
    }
    // The same folder does make calls when the input is good: it fails in
    // Pelmora_Init, and says so.
    ToolResult good = RunTool({"write", "int", "0", "0", "1"}, kPharLap, folder_);
    // Without this check, the test would also pass if the folder did hold a provider or the tool
    // made no calls at all, and the cases above would prove nothing.
    EXPECT_EQ(good.exitCode, 1);
    EXPECT_EQ(good.err, "pelmora: Pelmora_Init(): -1002 Unable to load DLL.\n");
}

// Success is silent for both commands. load compares the size of the file with that of the device
// first and writes only when they are equal, so a wrong file leaves the memory as it was.
TEST(ToolCommands, SaveWritesTheWholeMemoryAndLoadTakesOnlyAFileOfItsSize)
{
    ScratchFolder scratch("pelmora-save");
    const std::string folder = scratch.path() + "\\";
    const std::string saved = folder + "daq0.bin";
    Check({{"save", "daq0", saved}, 0, "", ""});
    EXPECT_EQ(ReadFileBytes(saved), std::string(4096, '\0'));
    // Saved by name and loaded by number: the file holds only the bytes of the memory, and any
    // device of the same size takes it.
    Check({{"load", "0", saved}, 0, "", ""});
    // A path from the root of the current drive, with forward slashes. The
    // tool runs in this program's current folder (Wine reads a path that
    // begins with a slash from the root of Z:, which is where the build's
    // folders are).
    char current[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, current);
    const std::string inCurrent = std::string(current) + "\\pelmora-rooted.bin";
    // The next line cuts off two characters as the drive, which is right only for a path such as
    // Z:\build. A network path would fail here instead of giving a wrong name.
    ASSERT_EQ(inCurrent.substr(1, 2), ":\\");
    // Z:\build\pelmora-rooted.bin becomes /build/pelmora-rooted.bin, which begins with a slash and
    // so also shows that such a word is not taken for a switch.
    std::string rooted = inCurrent.substr(2);
    std::replace(rooted.begin(), rooted.end(), '\\', '/');
    Check({{"save", "daq0", rooted}, 0, "", ""});
    EXPECT_TRUE(ReadFileBytes(inCurrent) == std::string(4096, '\0'));
    Check({{"load", "daq0", rooted}, 0, "", ""});
    // This file lies in the current folder, not in the scratch folder, so it is removed here by
    // hand.
    DeleteFileA(inCurrent.c_str());

    const std::string small = folder + "small.bin";
    WriteFileBytes(small, "0123456789");
    // The message gives both sizes, so a user can see which of the two is the wrong one.
    Check({{"load", "0", small},
           1,
           "",
           "pelmora: " + small + " holds 10 bytes and device 0 has 4096; nothing was written\n"});
    // A file far larger than the device is refused by its size, unread (a
    // sparse file of 2.5 GB).
    const std::string huge = folder + "huge.bin";
    HANDLE file = CreateFileA(huge.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER end;
    // 2.5 times 2^30. It is more than 2^31 - 1, so a size kept in a signed 32-bit number would
    // come out negative in the message.
    end.QuadPart = 2684354560LL;
    // Moving the end of the file sets its size without any of the bytes being written by the test.
    ASSERT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file));
    // The file was opened with no sharing, so the tool could not open it while this handle is
    // held.
    CloseHandle(file);
    Check({{"load", "0", huge},
           1,
           "",
           "pelmora: " + huge + " holds 2684354560 bytes and device 0 has 4096; nothing was written\n"});
    DeleteFileA(huge.c_str());
    const std::string missing = folder + "missing.bin";
    // Error 2 is a file missing from a folder that exists; the save below names a folder that does
    // not exist and gets error 3. The words in parentheses come from the system that runs the
    // test.
    Check({{"load", "0", missing},
           1,
           "",
           "pelmora: cannot open " + missing + ": error 2 (File not found)\n"});
    Check({{"save", "0", folder + "no-such-folder\\x.bin"},
           1,
           "",
           "pelmora: cannot create " + folder + "no-such-folder\\x.bin: error 3 (Path not found)\n"});
}

// The whole report is compared. The provider's path is built from the folder of the test program,
// because its place differs from one build to the next.
TEST(ToolCommands, LocateOnThePharLapSettingNamesTheProviderInUse)
{
    ToolResult result = RunTool({"locate"}, kPharLap);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out,
              "Setting: Phar Lap target (OS is \"PharLap\", whose first six characters are "
              "\"PharLa\").\nThe provider is loaded by its bare name, gaverth.dll, through the "
              "system's library search.\nCall trace: off (PELMORA_TRACE is not set)\n"
              "Pelmora_Init returns 0 (success)\n  provider in use: " +
                  ProgramFolder() + "gaverth.dll\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(ToolWithoutProvider, LocateSaysWhatToCheckAndExitsWithOne)
{
    // Only the first six characters of OS count, so "PharLapETS" selects the same setting as
    // "PharLap".
    ToolResult result = RunTool({"locate"}, {{"OS", "PharLapETS"}}, folder_);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find("(OS is \"PharLapETS\", whose first six"), std::string::npos);
    EXPECT_NE(result.out.find("Pelmora_Init returns -1002 Unable to load DLL.\n  check: "
                              "gaverth.dll did not load by its bare name"),
              std::string::npos)
        << result.out;
    // The advice goes to stdout, while the failed call is told on stderr in the same words as for
    // any other command, so a script can treat locate like the rest.
    EXPECT_EQ(result.err, "pelmora: Pelmora_Init(): -1002 Unable to load DLL.\n");
}


// The tool's own calls, traced by the library, then summarised by the tool.
TEST(ToolCommands, TraceSummarisesCallsFailuresAndTimes)
{
    ScratchFolder scratch("pelmora-trace");
    const std::string folder = scratch.path() + "\\";
    const std::string trace = folder + "calls.log";
    Environment traced = kPharLap;
    traced["PELMORA_TRACE"] = trace.c_str();
    // The four runs make 17 lines. This write gives 6 (init, size, three writes, uninit), the read
    // of three ints 5, and the two failing runs 3 each, since Pelmora_Uninit is called after a
    // failure too. With the line added by hand the summary must count 18.
    ASSERT_EQ(RunTool({"write", "int", "0", "0", "1", "2", "3"}, traced).exitCode, 0);
    ASSERT_EQ(RunTool({"read", "int", "0", "0", "3"}, traced).exitCode, 0);
    ASSERT_EQ(RunTool({"read", "short", "9", "0"}, traced).exitCode, 1);
    ASSERT_EQ(RunTool({"size", "daq7"}, traced).exitCode, 1);
    // The line is added only after the traced runs have ended, so that no tracing process has the
    // file open while it is rewritten.
    WriteFileBytes(trace, ReadFileBytes(trace) + "not a trace line\r\n");

    // Runs without PELMORA_TRACE, so the summary cannot add calls of its own to the file it reads.
    ToolResult result = RunTool({"trace", trace}, kPharLap);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string text = result.out;
    const std::string expected =
        "calls:\n"
        "  Pelmora_Init                                         4\n"
        "  Pelmora_ReadInteger                                  3\n"
        "  Pelmora_ReadShort                                    1\n"
        "  Pelmora_SharedMemorySize                             1\n"  // write checks the size
        "  Pelmora_SharedMemorySizeByName                       1\n"
        "  Pelmora_Uninit                                       4\n"
        "  Pelmora_WriteInteger                                 3\n"
        "failures:\n"
        "  -1005         2  Device not found.\n";
    // 37 is the length of the expected text: 30 for the first line with its line end, 7 for
    // "first: ". The time after it differs in each run.
    EXPECT_EQ(text.substr(0, 37), "lines: 18 (1 not trace lines)\nfirst: ") << text;
    // Ends the test on a short text; the subtraction below would otherwise wrap around, and substr
    // would throw.
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected) << text;
    // Only the century of the last time is fixed, as the line carries the time of the run.
    EXPECT_NE(text.find("\nlast: 20"), std::string::npos) << text;

    ToolResult missing = RunTool({"trace", folder + "none.log"}, kPharLap);
    EXPECT_EQ(missing.exitCode, 1);
    // rfind from position 0 finds the text only at the very start, so this is a test for a prefix.
    // The system's reason after the colon is left open.
    EXPECT_EQ(missing.err.rfind("pelmora: cannot open " + folder + "none.log: ", 0), 0u)
        << missing.err;
}

// An array rather than a pointer, so that sizeof gives the length of the line plus one; a test
// below works out a file offset from that.
const char kInitLine[] = "2026-12-22T18:59:04.177 tid=7 Pelmora_Init status=0";

// A last line without its line end counts, shown as partial; a line of any
// length is read in one pass and kept only in part.
TEST(ToolCommands, TraceCountsAPartialLastLineAndReadsLongLines)
{
    ScratchFolder scratch("pelmora-trace-lines");
    const std::string folder = scratch.path() + "\\";
    // 16 MiB without a line end, far more than a tool would want to hold for one line.
    const std::string longLine(16 * 1024 * 1024, 'x');
    const struct {
        std::string content;
        std::string head;  // the first line of the summary
        std::string calls;
    } cases[] = {
        {std::string(kInitLine) + "\r\n" + kInitLine, "lines: 2 (the last is partial: it has no line end)",
         "  Pelmora_Init                                         2\n"},
        {longLine, "lines: 1 (1 not trace lines; the last is partial: it has no line end)", ""},
        {longLine + "\r\n" + kInitLine + "\r\n", "lines: 2 (1 not trace lines)",
         "  Pelmora_Init                                         1\n"},
        // Zero bytes after the last line are room that a tracing process
        // has reserved, not a line.
        {std::string(kInitLine) + "\r\n" + std::string(5000, '\0'), "lines: 1",
         "  Pelmora_Init                                         1\n"},
    };
    // Each case writes the same file anew, so nothing is left of the case before it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.head);
        const std::string trace = folder + "calls.log";
        WriteFileBytes(trace, c.content);
        ToolResult result = RunTool({"trace", trace}, kPharLap);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out.substr(0, result.out.find('\n')), c.head);
        // The heading, the calls and the next heading are searched for as one piece. So no other
        // function may be listed between them, and for a file without a trace line the list must
        // be empty.
        EXPECT_NE(result.out.find("calls:\n" + c.calls + "failures:\n"), std::string::npos)
            << result.out;
    }
}

// Differs from kInitLine in its time, thread and function, so finding it in the output proves that
// the new line was printed and not one that was there before.
const char kUninitLine[] = "2026-12-23T08:00:00.000 tid=9 Pelmora_Uninit status=0";

// Writes a trace line into the file while the tool holds it open, as a
// program that traces does: at 'offset', after emptying it when 'empty'.
void WriteLineWhileOpen(const std::string &trace, bool empty, LONG offset)
{
    // Shares reading, writing and deleting, since the tool has the file open at the same time and
    // a narrower sharing could make this open fail. Both ways of opening need a file that exists;
    // neither creates one.
    HANDLE file = CreateFileA(trace.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              empty ? TRUNCATE_EXISTING : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    // An ASSERT leaves only this function: the test goes on, and its own checks then fail as well.
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Without this the line would go to the start of the file, over what is already there.
    SetFilePointer(file, offset, nullptr, FILE_BEGIN);
    const std::string line = std::string(kUninitLine) + "\r\n";
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}

// A line written in place into the zero bytes at the file's end, as a
// tracing process writes them, is printed once it is there.
TEST(ToolCommands, TraceFollowPrintsALineWrittenIntoReservedBytes)
{
    ScratchFolder scratch("pelmora-trace-reserved");
    const std::string trace = scratch / "calls.log";
    WriteFileBytes(trace, std::string(kInitLine) + "\r\n" + std::string(8192, '\0'));
    RunningTool follow({"trace", "--follow", "--duration", "3s", trace}, kPharLap);
    // The tool must have read the file and printed its summary before the line goes in, otherwise
    // the line would be counted there. That leaves about two of the three seconds for it to notice
    // the change.
    Sleep(1000);
    // The offset just after the first line: sizeof counts the 51 characters and the ending zero,
    // and 1 more makes 53, which is 51 and the CR LF. One byte less would overwrite the line feed;
    // one more would leave a zero byte in front of the new line.
    WriteLineWhileOpen(trace, false, static_cast<LONG>(sizeof kInitLine + 1));
    ToolResult result = follow.Finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The 8192 zero bytes do not count as a line, not even as a partial one.
    EXPECT_EQ(result.out.substr(0, 9), "lines: 1\n") << result.out;
    EXPECT_NE(result.out.find("new lines:\n" + std::string(kUninitLine) + "\n"), std::string::npos)
        << result.out;
}

// A trace cut short (a new run that empties it) is read again from its
// start, and the lines written since are printed.
TEST(ToolCommands, TraceFollowStartsAgainWhenTheFileIsCutShort)
{
    ScratchFolder scratch("pelmora-trace-cut");
    const std::string folder = scratch.path() + "\\";
    const std::string trace = folder + "calls.log";
    std::string before;
    // Twenty lines of 53 bytes make 1060. The single line written later has 55, so the file is
    // plainly shorter than what the tool has read; with only one line here it would have grown
    // instead, and nothing would show the cut.
    for (int i = 0; i < 20; ++i)
        before += std::string(kInitLine) + "\r\n";
    WriteFileBytes(trace, before);
    RunningTool follow({"trace", "--follow", "--duration", "3s", trace}, kPharLap);
    Sleep(1000);
    // Empties the file and writes at offset 0, as a new run that starts its trace over would.
    WriteLineWhileOpen(trace, true, 0);
    ToolResult result = follow.Finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The notice must stand between the heading and the line, so that a reader knows where the old
    // contents ended.
    EXPECT_NE(result.out.find("new lines:\n(the file was cut short; reading it again from its "
                              "start)\n" + std::string(kUninitLine) + "\n"),
              std::string::npos)
        << result.out;
}

TEST(ToolCommands, TraceFollowPrintsLinesAsTheyAreAppended)
{
    ScratchFolder scratch("pelmora-trace-follow");
    const std::string folder = scratch.path() + "\\";
    const std::string trace = folder + "calls.log";
    // The file has to exist before the tool starts, because trace fails on one it cannot open.
    WriteFileBytes(trace, "");
    // Runs for 4 seconds while the write below goes on beside it. It gets no PELMORA_TRACE, so the
    // lines it prints come from the other process alone.
    RunningTool follow({"trace", "--follow", "--duration", "4s", trace}, kPharLap);
    Sleep(500);
    Environment traced = kPharLap;
    traced["PELMORA_TRACE"] = trace.c_str();
    // A run that has ended with 0 has made all its calls, so its lines are due in the trace before
    // Finish waits for the follower.
    ASSERT_EQ(RunTool({"write", "double", "daq1", "8", "2.5"}, traced).exitCode, 0);
    ToolResult result = follow.Finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out.rfind("lines: 0\n", 0), 0u) << result.out;
    // What comes before this heading is the summary of the empty file, which has lines of another
    // form and must stay out of the loop below.
    const std::size_t start = result.out.find("new lines:\n");
    ASSERT_NE(start, std::string::npos) << result.out;
    std::vector<std::string> functions;
    // 11 is the length of "new lines:" with its line end.
    std::string rest = result.out.substr(start + 11);
    // Goes through the complete lines; text after the last line end would be left out.
    for (std::size_t at = 0, end; (end = rest.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = rest.substr(at, end - at);
        std::size_t tid = line.find(" tid=");
        // Each line after the heading must be a trace line, so a notice or a broken line printed
        // there ends the test.
        ASSERT_NE(tid, std::string::npos) << line;
        // In "TIME tid=7 Pelmora_Init status=0", tid is the position of the blank before "tid=".
        // The next blank after it ends the number, and the function's name runs from there to the
        // blank that follows.
        std::size_t function = line.find(' ', tid + 1) + 1;
        functions.push_back(line.substr(function, line.find(' ', function) - function));
    }
    // The exact list shows that no line was lost, printed twice or put out of order. The write of
    // one VALUE makes no size call, unlike the write of three in the summary test.
    EXPECT_EQ(functions, (std::vector<std::string>{"Pelmora_Init", "Pelmora_WriteDoubleByName",
                                                   "Pelmora_Uninit"}));
}

}  // namespace
