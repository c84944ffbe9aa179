// Device and file names beyond ASCII, under the code page the run gives
// (1252 or 932, from the locale Wine starts with): the tool takes its
// command line in UTF-16, hands device names to the library in the active
// code page, refuses one that has no form there, and opens files by their
// UTF-16 names. Its output, redirected, is in the active code page.
#include <windows.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch.h"
#include "support/tool_runner.h"
#include "support/wine_env.h"

namespace {

const Environment kPharLap = {{"OS", "PharLap"}};

std::wstring Wide(const std::string &utf8)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                           nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], length);
    return wide;
}

// UTF-8 text as the tool writes it to a file: in the active code page, '?'
// for a character without a form there.
std::string InCodePage(const std::string &utf8)
{
    const std::wstring wide = Wide(utf8);
    const int length = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), &text[0], length,
                        nullptr, nullptr);
    return text;
}

std::string ReadWide(const std::string &path)
{
    HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    std::string bytes;
    char block[4096];
    DWORD got = 0;
    while (file != INVALID_HANDLE_VALUE && ReadFile(file, block, sizeof block, &got, nullptr) &&
           got > 0)
        bytes.append(block, got);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return bytes;
}

void WriteWide(const std::string &path, const std::string &bytes)
{
    HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                              nullptr);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

class ToolCodePages : public testing::Test {
protected:
    void SetUp() override
    {
        const char *expected = std::getenv("PELMORA_TEST_CODE_PAGE");
        ASSERT_NE(expected, nullptr) << "the test run names the code page it gives";
        codePage_ = GetACP();
        ASSERT_EQ(std::to_string(codePage_), expected);
        // A name the code page holds, and one it does not.
        name_ = codePage_ == 932 ? "ダクト" : "pümp";
        foreign_ = codePage_ == 932 ? "pümp❤" : "ダクト";
    }
    unsigned codePage_ = 0;
    std::string name_, foreign_;
};

// The name reaches the library in the code page's bytes, as the trace shows
// them, and comes back in the tool's message.
TEST_F(ToolCodePages, ANameGoesToTheLibraryInTheActiveCodePage)
{
    ScratchFolder scratch("pelmora-code-page");
    const std::string trace = scratch / "calls.log";
    Environment traced = kPharLap;
    traced["PELMORA_TRACE"] = trace.c_str();
    ToolResult result = RunTool({"size", name_}, traced);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, InCodePage("pelmora: Pelmora_SharedMemorySizeByName(\"" + name_ +
                                     "\"): -1005 Device not found.\n"));
    std::string escaped;
    for (unsigned char c : InCodePage(name_)) {
        char text[8];
        std::snprintf(text, sizeof text, c < 0x20 || c >= 0x7F ? "\\x%02X" : "%c", c);
        escaped += text;
    }
    EXPECT_NE(ReadFileBytes(trace).find("Pelmora_SharedMemorySizeByName device=\"" + escaped +
                                        "\""),
              std::string::npos)
        << ReadFileBytes(trace);
}

TEST_F(ToolCodePages, ANameTheCodePageCannotHoldIsRefusedBeforeAnyCall)
{
    for (const std::string &name : {foreign_, std::string("❤")}) {
        SCOPED_TRACE(InCodePage(name));
        ToolResult result = RunTool({"read", "int", name, "0"}, kPharLap);
        EXPECT_EQ(result.exitCode, 2);
        const std::string first = name == "❤" ? "U+2764" : codePage_ == 932 ? "U+00FC" : "U+30C0";
        EXPECT_EQ(result.err.substr(0, result.err.find('\n')),
                  InCodePage("pelmora: read: device \"" + name +
                             "\" cannot be written in the active code page " +
                             std::to_string(codePage_) + " (it has no " + first +
                             "), in which the library and the simulator take device names"));
    }
}

// save, load and trace open any name the file system allows.
TEST_F(ToolCodePages, FilesAreOpenedByTheirUtf16Names)
{
    ScratchFolder scratch("pelmora-code-page-files");
    const std::string saved = scratch / ("données-" + foreign_ + "-❤.bin");
    ToolResult save = RunTool({"save", "daq0", saved}, kPharLap);
    EXPECT_EQ(save.exitCode, 0) << save.err;
    EXPECT_EQ(ReadWide(saved), std::string(4096, '\0'));
    ToolResult load = RunTool({"load", "daq0", saved}, kPharLap);
    EXPECT_EQ(load.exitCode, 0) << load.err;

    const std::string trace = scratch / ("trace-" + foreign_ + ".log");
    WriteWide(trace, "2026-12-22T18:59:04.177 tid=7 Pelmora_Init status=0\r\n");
    ToolResult summary = RunTool({"trace", trace}, kPharLap);
    EXPECT_EQ(summary.exitCode, 0) << summary.err;
    EXPECT_EQ(summary.out.substr(0, summary.out.find('\n')), "lines: 1");

    // A name the library cannot take: locate says so, rather than that it
    // traces.
    Environment traced = kPharLap;
    traced["PELMORA_TRACE"] = trace.c_str();
    ToolResult locate = RunTool({"locate"}, traced);
    EXPECT_NE(locate.out.find(InCodePage("Call trace: off (PELMORA_TRACE is \"" + trace +
                                         "\", which cannot be written in the active code page " +
                                         std::to_string(codePage_) +
                                         ", in which pelmora.dll reads it)\n")),
              std::string::npos)
        << locate.out;
}

// The simulator keeps its UTF-8 config's names in the active code page: the
// tool finds a device by such a name, and sim show prints the names back,
// their columns aligned by the width they take.
TEST_F(ToolCodePages, TheSimulatorsNamesComeBackAsTheConfigWroteThem)
{
    ScratchFolder scratch("pelmora-code-page-sim");
    const std::string folder = scratch.path() + "\\";
    ASSERT_TRUE(CopyToolInto(folder));
    const std::string simulator = folder + "gaverth.dll";
    ASSERT_TRUE(CopyFileA((ProgramFolder() + "..\\sim\\gaverth.dll").c_str(), simulator.c_str(),
                          FALSE));
    const std::string config = folder + "rig.ini";
    WriteFileBytes(config, "0 " + name_ + " 64\n1 daq1 16\ndata-folder memory\n");
    const Environment environment = {{"OS", "PharLap"}, {"PELMORA_SIM_CONFIG", config.c_str()}};

    ToolResult write = RunTool({"write", "int", name_, "8", "-7"}, environment, folder);
    EXPECT_EQ(write.exitCode, 0) << write.err;
    ToolResult read = RunTool({"read", "int", "0", "8"}, environment, folder);
    EXPECT_EQ(read.out, "-7\n") << read.err;

    ToolResult show = RunTool({"sim", "show", "--sim-dll", simulator}, environment, folder);
    EXPECT_EQ(show.exitCode, 0) << show.err;
    // ダクト takes six columns, pümp four.
    const std::string pad = codePage_ == 932 ? "  " : "";
    EXPECT_NE(show.out.find(InCodePage("Devices:\n  number  name" + pad + "  bytes\n       0  " +
                                       name_ + "  64\n       1  daq1" + pad + "  16\n")),
              std::string::npos)
        << show.out;
}

}  // namespace
