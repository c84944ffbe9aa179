// The files behind the devices, in folders that the host_folders.sh fixture
// made (PELMORA_TEST_HOST_FOLDERS names it, as a host path): a full disk
// gives result 3 when the device is mapped, never a fault later; folders
// whose names differ only in case keep their own memory; and a mapped
// device file cannot be cut short by another program.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sim_support.h"

namespace {

const char kPeer[] = "sim_peer.exe";

class SimFiles : public testing::Test {
protected:
    void SetUp() override
    {
        host_ = HostFolders();
        ASSERT_FALSE(host_.empty()) << "PELMORA_TEST_HOST_FOLDERS names no host folder";
    }
    // A config in this test's own folder, named by PELMORA_SIM_CONFIG.
    void UseConfig(const std::string &text)
    {
        WriteFileBytes(folder_ / "sim.ini", text);
        config_.reset(new ScopedVariable("PELMORA_SIM_CONFIG", (folder_ / "sim.ini").c_str()));
    }
    long long FileSize(const std::string &path)
    {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
            return -1;
        return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }

    std::string host_;
    ScratchFolder folder_;
    ScopedVariable localAppData_{"LOCALAPPDATA", folder_.path().c_str()};
    std::unique_ptr<ScopedVariable> config_;
};

TEST_F(SimFiles, AFullDiskGivesResult3AtMappingTimeAndGivesItsSpaceBack)
{
    const std::string small = host_ + "\\small";
    ULARGE_INTEGER total;
    ASSERT_TRUE(GetDiskFreeSpaceExA((small + "\\").c_str(), nullptr, &total, nullptr));
    if (total.QuadPart > (2u << 20))
        GTEST_SKIP() << small << " is no file system of 1 MiB (mounting it needs root)";

    // 4 MiB cannot be reserved on 1 MiB; 256 KiB can, once the first
    // attempt has given back what it wrote.
    const std::string data = small + "\\data";
    UseConfig("1 big 0x400000\n2 fits 0x40000\ndata-folder " + data + "\n");
    SimModule sim;
    ASSERT_TRUE(sim.loaded()) << sim.loadError();
    const int value = 0x600DF00D;
    int read = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(sim.MMDPokeL(1, 0x3FFFFC, &value), 3);
        EXPECT_EQ(sim.MMDPeekL(1, 0, &read), 3);
        EXPECT_EQ(sim.resetDevice(1), 3);
        EXPECT_LE(FileSize(data + "\\device_1.mem"), 0);
    }
    // Every page of the device that fits takes a write: its bytes are on
    // the disk, not promised by a sparse file.
    for (unsigned offset = 0; offset < 0x40000; offset += 4096) {
        ASSERT_EQ(sim.MMDPokeL(2, offset, &value), 0) << offset;
        ASSERT_EQ(sim.MMDPeekL(2, offset, &read), 0) << offset;
        ASSERT_EQ(read, value);
    }
    EXPECT_EQ(FileSize(data + "\\device_2.mem"), 0x40000);
}

TEST_F(SimFiles, FoldersWhoseNamesDifferOnlyInCaseKeepTheirOwnMemory)
{
    // This process maps Rig's device 1; a second process maps rig's.
    const std::string upper = host_ + "\\case\\Rig";
    const std::string lower = host_ + "\\case\\rig";
    UseConfig("1 daq1 4096\ndata-folder " + upper + "\n");
    SimModule sim;
    ASSERT_TRUE(sim.loaded()) << sim.loadError();
    const int mine = 0x11111111;
    ASSERT_EQ(sim.MMDPokeL(1, 0, &mine), 0);

    WriteFileBytes(folder_ / "lower.ini", "1 daq1 4096\ndata-folder " + lower + "\n");
    ScopedVariable other("PELMORA_SIM_CONFIG", (folder_ / "lower.ini").c_str());
    std::string output;
    ASSERT_EQ(RunChild(kPeer, "write-int 1 0 0x22222222", &output), 0) << output;
    ASSERT_EQ(RunChild(kPeer, "read-int 1 0", &output), 0) << output;
    EXPECT_EQ(output, std::to_string(0x22222222) + "\r\n");

    int read = 0;
    ASSERT_EQ(sim.MMDPeekL(1, 0, &read), 0);
    EXPECT_EQ(read, mine);
    const std::string lowerFile = ReadFileBytes(lower + "\\device_1.mem");
    ASSERT_EQ(lowerFile.size(), 4096u);
    int stored = 0;
    memcpy(&stored, lowerFile.data(), sizeof stored);
    EXPECT_EQ(stored, 0x22222222);
}

TEST_F(SimFiles, AMappedDeviceFileCannotBeCutShort)
{
    UseConfig("1 daq1 0x10000\ndata-folder mem\n");
    SimModule sim;
    ASSERT_TRUE(sim.loaded()) << sim.loadError();
    const int value = 7;
    ASSERT_EQ(sim.MMDPokeL(1, 0xFFFC, &value), 0);

    const std::string file = folder_ / "mem\\device_1.mem";
    HANDLE other = CreateFileA(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (other != INVALID_HANDLE_VALUE) {
        LARGE_INTEGER start = {};
        SetFilePointerEx(other, start, nullptr, FILE_BEGIN);
        EXPECT_FALSE(SetEndOfFile(other)) << "the file was cut to 0 bytes";
        CloseHandle(other);
    }
    EXPECT_EQ(FileSize(file), 0x10000);
    int read = 0;
    ASSERT_EQ(sim.MMDPeekL(1, 0xFFFC, &read), 0);
    EXPECT_EQ(read, value);
}

}  // namespace
