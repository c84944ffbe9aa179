// Device names beyond ASCII under the active code page this program runs
// with (sim_names: 1252, sim_names_cp932: 932). The simulator converts the
// names of its UTF-8 config to that code page, in which a C literal, a
// CharSet.Ansi declaration or a command line passes them, and refuses, on
// its line, a name the code page cannot represent. The config file and the
// data folder are opened by their UTF-16 names, so folders whose names no
// code page holds work too.
#include <windows.h>

#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "sim/config_source.h"
#include "sim_support.h"

namespace {

using namespace pelmora::sim;

struct NameCase {
    const char *what;
    const char *utf8;    // as the config file has it
    const char *in1252;  // as a program on code page 1252 passes it; null: refused
    const char *in932;   // the same on code page 932
};

const NameCase kNames[] = {
    {"pump with u-umlaut", "p\xC3\xBCmp", "p\xFCmp", nullptr},
    {"katakana", "\xE3\x83\x80\xE3\x82\xAF\xE3\x83\x88", nullptr, "\x83\x5F\x83\x4E\x83\x67"},
    {"a heart", "\xE2\x9D\xA4", nullptr, nullptr},
    {"ascii", "plain", "plain", "plain"},
};

std::wstring Wide(const std::string &text, UINT codePage = CP_ACP)
{
    wchar_t buffer[MAX_PATH];
    int length = MultiByteToWideChar(codePage, 0, text.c_str(), -1, buffer, MAX_PATH);
    return std::wstring(buffer, length > 0 ? length - 1 : 0);
}

class SimNames : public testing::Test {
protected:
    void SetUp() override
    {
        codePage_ = GetACP();
        ASSERT_TRUE(codePage_ == 1252 || codePage_ == 932)
            << "code page " << codePage_ << ": run this program with LC_ALL=C.UTF-8 (1252) or "
            << "LC_ALL=ja_JP.UTF-8 (932)";
    }
    void TearDown() override { SetEnvironmentVariableW(L"PELMORA_SIM_CONFIG", nullptr); }
    const char *Expected(const NameCase &c) const { return codePage_ == 932 ? c.in932 : c.in1252; }

    UINT codePage_ = 0;
    ScratchFolder folder_;
    ScopedVariable localAppData_{"LOCALAPPDATA", folder_.path().c_str()};
    ResolvedConfig resolved_;
    ConfigError error_;
};

TEST_F(SimNames, EachNameIsInTheActiveCodePageOrRefusedOnItsLine)
{
    const std::string file = folder_ / "sim.ini";
    ScopedVariable named("PELMORA_SIM_CONFIG", file.c_str());
    for (const NameCase &c : kNames) {
        SCOPED_TRACE(c.what);
        WriteFileBytes(file, "# one device\n0 other 8\n1 " + std::string(c.utf8) + " 64\n");
        if (Expected(c) != nullptr) {
            ASSERT_TRUE(ResolveConfig((folder_ / "gaverth.dll").c_str(), &resolved_, &error_)) << error_.reason;
            EXPECT_STREQ(resolved_.config.devices[1].name, Expected(c));
            continue;
        }
        ASSERT_FALSE(ResolveConfig((folder_ / "gaverth.dll").c_str(), &resolved_, &error_));
        EXPECT_EQ(error_.line, 3);
        EXPECT_EQ(std::string(error_.reason),
                  "device name '" + std::string(c.utf8) +
                      "' cannot be written in the active code page (" +
                      std::to_string(codePage_) + "), in which programs pass device names");
    }
    // Bytes that are not UTF-8 (a file saved in another code page).
    WriteFileBytes(file, "1 p\xFCmp 64\n");
    ASSERT_FALSE(ResolveConfig((folder_ / "gaverth.dll").c_str(), &resolved_, &error_));
    EXPECT_EQ(error_.line, 1);
    EXPECT_STREQ(error_.reason, "device name 'p\\xFCmp' is not UTF-8 text; save the file as UTF-8");
}

TEST_F(SimNames, ACallerPassingTheNameInItsCodePageFindsTheDevice)
{
    // The config in a folder, and the data in one, whose names hold a
    // character of neither code page: only their UTF-16 names reach them.
    const std::wstring base = Wide(folder_.path()) + L"\\rig \u2764";
    ASSERT_TRUE(CreateDirectoryW(base.c_str(), nullptr));
    const std::wstring config = base + L"\\sim.ini";
    std::string text = "data-folder data \xE2\x9D\xA4\n";
    int number = 1;
    for (const NameCase &c : kNames)
        if (Expected(c) != nullptr)
            text += std::to_string(number++) + " " + c.utf8 + " 64\n";
    HANDLE file = CreateFileW(config.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    ASSERT_TRUE(SetEnvironmentVariableW(L"PELMORA_SIM_CONFIG", config.c_str()));

    SimModule sim;
    ASSERT_TRUE(sim.loaded()) << sim.loadError();
    number = 1;
    for (const NameCase &c : kNames) {
        if (Expected(c) == nullptr)
            continue;
        SCOPED_TRACE(c.what);
        const int value = 0x1234 + number;
        int read = 0;
        EXPECT_EQ(sim.PokeBlockByName(Expected(c), 0, &value, 4), 0);
        EXPECT_EQ(sim.MMDPeekL(number, 0, &read), 0);
        EXPECT_EQ(read, value);
        PelmoraSimDevice device;
        ASSERT_EQ(sim.getDevice(number - 1, &device), 0);
        EXPECT_STREQ(device.name, Expected(c));
        const std::wstring memory =
            base + L"\\data \u2764\\device_" + std::to_wstring(number) + L".mem";
        EXPECT_NE(GetFileAttributesW(memory.c_str()), INVALID_FILE_ATTRIBUTES);
        ++number;
    }
    // The UTF-8 spelling of a converted name is not a name of the device.
    EXPECT_EQ(sim.PokeBlockByName(kNames[codePage_ == 932 ? 1 : 0].utf8, 0, &number, 4), 1);
}

}  // namespace
