// The simulator from a 64-bit client, on both settings: what the 64-bit
// client writes through its helper a 32-bit process (the tool) reads, and
// the other way round.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_support.h"
#include "support/wine_env.h"

namespace {

// The simulator, its config and the 32-bit tool with its pelmora.dll in
// one scratch folder; the tool runs on the Phar Lap setting there.
class X64Simulator : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        folder_ = MakeScratch("pelmora-x64-sim");
        ASSERT_FALSE(folder_.empty());
        for (const char *file : {"pelmora.exe", "pelmora.dll"})
            ASSERT_TRUE(CopyFileA(X86Bin(file).c_str(), (folder_ + file).c_str(), FALSE)) << file;
        ASSERT_TRUE(CopyFileA(X86Sim("gaverth.dll").c_str(), (folder_ + "gaverth.dll").c_str(),
                              FALSE));
        const std::string config = folder_ + "rig.ini";
        HANDLE file = CreateFileA(config.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                                  nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        const char text[] = "0 daq0 4096\n7 pump 256\ndata-folder memory\n";
        DWORD written;
        WriteFile(file, text, sizeof text - 1, &written, nullptr);
        CloseHandle(file);
        SetVariable("PELMORA_SIM_CONFIG", config.c_str());

        GetCurrentDirectoryA(MAX_PATH, previous_);
        if (std::string(GetParam()) == "PharLap") {
            // The helper starts in this folder and finds the simulator there.
            SetOsVariable("PharLap");
            ASSERT_TRUE(SetCurrentDirectoryA(folder_.c_str()));
        } else {
            SetOsVariable("Windows_NT");
            registration_.Add("10.0", folder_);
        }
        ASSERT_TRUE(pelmora_.loaded());
        ASSERT_EQ(pelmora_->Init(), StatusOk);
    }
    void TearDown() override
    {
        pelmora_->Uninit();
        SetCurrentDirectoryA(previous_);
        registration_.Remove();
        SetVariable("PELMORA_SIM_CONFIG", nullptr);
        SetOsVariable(nullptr);
        RemoveScratch(folder_);
    }

    // Runs the 32-bit tool on the Phar Lap setting; its stdout, CR LF as LF.
    std::string Tool(const std::string &arguments)
    {
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        HANDLE readEnd, writeEnd;
        EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        char os[64] = "";
        GetEnvironmentVariableA("OS", os, sizeof os);
        SetOsVariable("PharLap");
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd;
        startup.hStdError = writeEnd;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        std::string commandLine = "\"" + folder_ + "pelmora.exe\" " + arguments;
        PROCESS_INFORMATION process{};
        BOOL started = CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr,
                                      folder_.c_str(), &startup, &process);
        SetOsVariable(os);
        CloseHandle(writeEnd);
        std::string out;
        if (started) {
            char buffer[512];
            DWORD got;
            while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
                out.append(buffer, got);
            WaitForSingleObject(process.hProcess, INFINITE);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
        CloseHandle(readEnd);
        std::string lf;
        for (char c : out)
            if (c != '\r')
                lf += c;
        return lf;
    }

    std::string folder_;
    char previous_[MAX_PATH] = {};
    Registration32 registration_;
    Pelmora64 pelmora_;
};

TEST_P(X64Simulator, WhatThe64BitClientWritesA32BitProcessReads)
{
    EXPECT_EQ(pelmora_->WriteInteger(0, 0x100, -5), 0);
    EXPECT_EQ(pelmora_->WriteDoubleByName("pump", 8, 2.5), 0);
    EXPECT_EQ(pelmora_->WriteShort(7, 16, 300), 0);
    EXPECT_EQ(Tool("read int daq0 0x100 1"), "-5\n");
    EXPECT_EQ(Tool("read double pump 8 1"), "2.5\n");
    EXPECT_EQ(Tool("read short 7 16 1"), "300\n");
}

TEST_P(X64Simulator, WhatA32BitProcessWritesThe64BitClientReads)
{
    ASSERT_EQ(Tool("write float daq0 32 0.25 -8"), "");
    float values[2] = {};
    EXPECT_EQ(pelmora_->ReadFloat(0, 32, &values[0]), 0);
    EXPECT_EQ(pelmora_->ReadFloatByName("daq0", 36, &values[1]), 0);
    EXPECT_EQ(values[0], 0.25f);
    EXPECT_EQ(values[1], -8.0f);
    unsigned size = 0;
    EXPECT_EQ(pelmora_->SharedMemorySizeByName("pump", &size), 0);
    EXPECT_EQ(size, 256u);
    // The simulator checks bounds as a device would.
    int value;
    EXPECT_EQ(pelmora_->ReadInteger(7, 254, &value), StatusOffsetInvalid);
    EXPECT_EQ(pelmora_->ReadInteger(8, 0, &value), StatusDeviceNotFound);
}

INSTANTIATE_TEST_SUITE_P(BothSettings, X64Simulator, testing::Values("PharLap", "Desktop"));

}  // namespace
