// The simulator from a 64-bit client, on both settings: what the 64-bit
// client writes through its helper a 32-bit process (the tool) reads, and
// the other way round.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_support.h"
#include "support/child_process.h"
#include "support/scratch.h"
#include "support/wine_env.h"

namespace {

// The simulator, its config and the 32-bit tool with its pelmora.dll in
// one scratch folder; the tool runs on the Phar Lap setting there.
class X64Simulator : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        for (const char *file : {"pelmora.exe", "pelmora.dll"})
            ASSERT_TRUE(CopyFileA(X86Bin(file).c_str(), (folder_ / file).c_str(), FALSE)) << file;
        ASSERT_TRUE(CopyFileA(X86Sim("gaverth.dll").c_str(), (folder_ / "gaverth.dll").c_str(),
                              FALSE));
        const std::string config = folder_ / "rig.ini";
        WriteFileBytes(config, "0 daq0 4096\n7 pump 256\ndata-folder memory\n");
        config_ = std::make_unique<ScopedVariable>("PELMORA_SIM_CONFIG", config.c_str());

        GetCurrentDirectoryA(MAX_PATH, previous_);
        if (std::string(GetParam()) == "PharLap") {
            // The helper starts in this folder and finds the simulator there.
            SetOsVariable("PharLap");
            ASSERT_TRUE(SetCurrentDirectoryA(folder_.path().c_str()));
        } else {
            SetOsVariable("Windows_NT");
            registration_.Add("10.0", folder_.path());
        }
        ASSERT_TRUE(pelmora_.loaded());
        ASSERT_EQ(pelmora_->Init(), StatusOk);
    }
    void TearDown() override
    {
        pelmora_->Uninit();
        SetCurrentDirectoryA(previous_);
        registration_.Remove();
        SetOsVariable(nullptr);
    }

    // Runs the 32-bit tool on the Phar Lap setting; its output, CR LF as LF.
    std::string Tool(const std::string &arguments)
    {
        ChildOptions options;
        options.environment = {{"OS", "PharLap"}};
        options.folder = folder_.path();
        ChildProcess tool(folder_ / "pelmora.exe", arguments, options);
        EXPECT_EQ(tool.Wait(30000), 0) << arguments << ": " << tool.output();
        std::string lf;
        for (char c : tool.output())
            if (c != '\r')
                lf += c;
        return lf;
    }

    ScratchFolder folder_{"pelmora-x64-sim"};
    std::unique_ptr<ScopedVariable> config_;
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
