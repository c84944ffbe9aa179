// The simulator behind the real pelmora.dll, on the Phar Lap setting, shared
// by several processes: what one writes another reads, the memory outlives
// them all, a reset reaches every process, and no read is torn.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "sim_support.h"
#include "support/pelmora_library.h"
#include "support/wine_env.h"
#include "support/torn_pattern.h"

namespace {

typedef int(__stdcall *ReadIntegerFn)(short, unsigned int, int *);
typedef int(__stdcall *ReadIntegerByNameFn)(const char *, unsigned int, int *);
typedef int(__stdcall *WriteIntegerFn)(short, unsigned int, int);
typedef int(__stdcall *ReadDoubleFn)(short, unsigned int, double *);
typedef int(__stdcall *ReadDoubleByNameFn)(const char *, unsigned int, double *);
typedef int(__stdcall *WriteDoubleByNameFn)(const char *, unsigned int, double);
typedef int(__stdcall *SizeFn)(short, unsigned int *);

const char kPeer[] = "sim_peer.exe";

// Each test has a config and a data folder of its own, passed on to the
// processes it starts through PELMORA_SIM_CONFIG.
class SimShared : public testing::Test {
protected:
    std::string Config(const std::string &text)
    {
        WriteFileBytes(folder_ / "sim.ini", text);
        return folder_ / "sim.ini";
    }
    // The simulator by full path, then pelmora.dll, whose load by bare name
    // gets the simulator already loaded.
    void Start()
    {
        sim_.reset(new SimModule);
        ASSERT_TRUE(sim_->loaded()) << sim_->loadError();
        SetOsVariable("PharLap");
        ASSERT_TRUE(library_.Load());
        ASSERT_EQ(library_.Init(), 0);
        ASSERT_EQ(GetModuleHandleA("gaverth.dll"), sim_->module());
    }
    void TearDown() override
    {
        library_.Unload();
        sim_.reset();
        SetOsVariable(nullptr);
    }
    template <typename Fn>
    Fn Export(const char *name)
    {
        Fn fn = library_.Export<Fn>(name);
        EXPECT_NE(fn, nullptr) << name;
        return fn;
    }

    ScratchFolder folder_;
    ScopedVariable localAppData_{"LOCALAPPDATA", folder_.path().c_str()};
    ScopedVariable config_{"PELMORA_SIM_CONFIG",
                           Config("1 daq1 4096\n2 daq2 64\ndata-folder mem\n").c_str()};
    std::unique_ptr<SimModule> sim_;
    PelmoraLibrary library_;
};

TEST_F(SimShared, EveryResultReachesTheApplicationAsItsStatus)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    auto readInteger = Export<ReadIntegerFn>("Pelmora_ReadInteger");
    auto readIntegerByName = Export<ReadIntegerByNameFn>("Pelmora_ReadIntegerByName");
    auto readDouble = Export<ReadDoubleFn>("Pelmora_ReadDouble");
    auto size = Export<SizeFn>("Pelmora_SharedMemorySize");
    int value = 0;
    double d = 0;
    unsigned int bytes = 0;
    EXPECT_EQ(readInteger(1, 4092, &value), 0);
    EXPECT_EQ(readIntegerByName("daq2", 60, &value), 0);
    EXPECT_EQ(size(2, &bytes), 0);
    EXPECT_EQ(bytes, 64u);
    EXPECT_EQ(readInteger(3, 0, &value), -1005);
    EXPECT_EQ(readInteger(-1, 0, &value), -1005);
    EXPECT_EQ(readIntegerByName("Daq1", 0, &value), -1005);
    EXPECT_EQ(readInteger(1, 4093, &value), -1004);
    EXPECT_EQ(readDouble(1, 0xFFFFFFF8u, &d), -1004);  // would wrap to 0
    EXPECT_EQ(readIntegerByName("daq2", 0xFFFFFFFFu, &value), -1004);
}

TEST_F(SimShared, MemoryThatCannotBeMappedIsAnUnknownProviderError)
{
    WriteFileBytes(folder_ / "blocker", "a file where a folder should be");
    ScopedVariable config("PELMORA_SIM_CONFIG",
                          Config("1 daq1 64\ndata-folder blocker\\mem\n").c_str());
    ASSERT_NO_FATAL_FAILURE(Start());
    int value = 0;
    EXPECT_EQ(Export<ReadIntegerFn>("Pelmora_ReadInteger")(1, 0, &value), -1009);
}

TEST_F(SimShared, WhatOneProcessWritesAnotherReads)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string output;
    ASSERT_EQ(RunChild(kPeer, "write-int 1 16 -123456789", &output), 0) << output;
    int value = 0;
    ASSERT_EQ(Export<ReadIntegerFn>("Pelmora_ReadInteger")(1, 16, &value), 0);
    EXPECT_EQ(value, -123456789);

    ASSERT_EQ(Export<WriteDoubleByNameFn>("Pelmora_WriteDoubleByName")("daq2", 56, 0.1), 0);
    ASSERT_EQ(RunChild(kPeer, "read-double daq2 56", &output), 0) << output;
    EXPECT_EQ(output, "0.10000000000000001\r\n");

    // A process that cannot find the device says so through the library.
    EXPECT_EQ(RunChild(kPeer, "read-int 5 0", &output), 1);
    EXPECT_NE(output.find("returned -1005"), std::string::npos) << output;
}

TEST_F(SimShared, MemoryOutlivesEveryProcessThatUsedIt)
{
    // This process never loads the simulator: when the first child is gone,
    // no process has the device mapped.
    std::string output;
    ASSERT_EQ(RunChild(kPeer, "write-int 1 4092 0x5EED1234", &output), 0) << output;
    ASSERT_EQ(RunChild(kPeer, "read-int 1 4092", &output), 0) << output;
    EXPECT_EQ(output, std::to_string(0x5EED1234) + "\r\n");

    // The bytes are in the device's file, sized to the device.
    std::string file = ReadFileBytes(folder_ / "mem\\device_1.mem");
    ASSERT_EQ(file.size(), 4096u);
    int stored = 0;
    memcpy(&stored, file.data() + 4092, sizeof stored);
    EXPECT_EQ(stored, 0x5EED1234);
}

TEST_F(SimShared, AResetInOneProcessReachesTheOthers)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    auto write = Export<WriteIntegerFn>("Pelmora_WriteInteger");
    auto read = Export<ReadIntegerFn>("Pelmora_ReadInteger");
    for (unsigned offset = 0; offset < 4096; offset += 4)
        ASSERT_EQ(write(1, offset, -1), 0);
    ASSERT_EQ(write(2, 0, 77), 0);
    std::string output;
    ASSERT_EQ(RunChild(kPeer, "reset 1", &output), 0) << output;
    for (unsigned offset = 0; offset < 4096; offset += 4) {
        int value = -1;
        ASSERT_EQ(read(1, offset, &value), 0);
        ASSERT_EQ(value, 0) << "offset " << offset;
    }
    int other = 0;
    ASSERT_EQ(read(2, 0, &other), 0);
    EXPECT_EQ(other, 77);
    EXPECT_EQ(RunChild(kPeer, "reset 9", &output), 1);
}

// Another process rewrites a double by number, a double by name and an int
// without pause; this one reads them as fast as it can. Every value read
// must be one that was written whole. The writer goes on until this process
// has seen the values change often enough, so that a loaded machine which
// keeps the two processes apart for a while only makes the test longer.
TEST_F(SimShared, NoReadSeesHalfOfAWriteFromAnotherProcess)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    auto readDouble = Export<ReadDoubleFn>("Pelmora_ReadDouble");
    auto readDoubleByName = Export<ReadDoubleByNameFn>("Pelmora_ReadDoubleByName");
    auto readInteger = Export<ReadIntegerFn>("Pelmora_ReadInteger");
    const unsigned kOffset = 64;
    ChildProcess writer(kPeer, "rewrite 1 daq1 64 60000");
    ASSERT_TRUE(writer.started());

    struct Slot {
        const char *what;
        unsigned long reads, changes, torn;
        uint64_t last;
    } slots[3] = {{"double by number", 0, 0, 0, 0},
                  {"double by name", 0, 0, 0, 0},
                  {"int by number", 0, 0, 0, 0}};
    auto readAll = [&](uint64_t bits[3]) {
        double a = 0, b = 0;
        int c = 0;
        EXPECT_EQ(readDouble(1, kOffset, &a), 0);
        EXPECT_EQ(readDoubleByName("daq1", kOffset + 8, &b), 0);
        EXPECT_EQ(readInteger(1, kOffset + 16, &c), 0);
        memcpy(&bits[0], &a, 8);
        memcpy(&bits[1], &b, 8);
        bits[2] = static_cast<uint32_t>(c);
    };
    // Wait for the writer's first round, then read for a second and a half,
    // and on until every value has changed often (30 s at most).
    uint64_t bits[3] = {};
    DWORD start = GetTickCount();
    while (bits[0] == 0 || bits[1] == 0 || bits[2] == 0) {
        ASSERT_LT(GetTickCount() - start, 20000u) << "the writer never wrote";
        readAll(bits);
    }
    const auto overlappedEnough = [&] {
        for (const Slot &slot : slots)
            if (slot.changes <= 1000u)
                return false;
        return true;
    };
    start = GetTickCount();
    for (DWORD elapsed = 0; elapsed < 30000 && (elapsed < 1500 || !overlappedEnough());
         elapsed = GetTickCount() - start) {
        readAll(bits);
        for (int s = 0; s < 3; ++s) {
            bool whole = s < 2 ? IsDoublePattern(bits[s])
                               : IsIntPattern(static_cast<uint32_t>(bits[s]));
            slots[s].reads++;
            slots[s].torn += !whole;
            slots[s].changes += bits[s] != slots[s].last;
            slots[s].last = bits[s];
        }
    }
    EXPECT_EQ(Export<WriteIntegerFn>("Pelmora_WriteInteger")(1, kOffset + 24, 1), 0);
    int writerExit = writer.Wait();
    EXPECT_EQ(writerExit, 0) << writer.output();
    printf("writer: %s", writer.output().c_str());
    for (const Slot &slot : slots) {
        printf("%-17s %lu reads, %lu changes seen, %lu torn\n", slot.what, slot.reads,
               slot.changes, slot.torn);
        EXPECT_EQ(slot.torn, 0u) << slot.what;
        // The reads overlapped the writes: the values kept changing.
        EXPECT_GT(slot.changes, 1000u) << slot.what;
    }
}

// A killed run leaves its scratch folders behind, and Wine gives a later
// program the same process id: a new scratch folder must still be new.
TEST(ScratchFolder, IsNewWhereAKilledRunOfTheSameProcessIdLeftFolders)
{
    char base[MAX_PATH];
    DWORD length = GetTempPathA(sizeof base, base);
    std::vector<std::string> left;
    for (int n = 1; n <= 64; ++n) {
        char name[64];
        snprintf(name, sizeof name, "pelmora-test-%lu-%d", GetCurrentProcessId(), n);
        left.push_back(std::string(base, length) + name);
        CreateDirectoryA(left.back().c_str(), nullptr);
        WriteFileBytes(left.back() + "\\left-behind", "old");
    }
    {
        ScratchFolder first, second;
        EXPECT_NE(first.path(), second.path());
        for (const ScratchFolder *folder : {&first, &second}) {
            SCOPED_TRACE(folder->path());
            EXPECT_EQ(GetFileAttributesA((*folder / "left-behind").c_str()),
                      INVALID_FILE_ATTRIBUTES);
        }
    }
    for (const std::string &folder : left) {
        DeleteFileA((folder + "\\left-behind").c_str());
        RemoveDirectoryA(folder.c_str());
    }
}

}  // namespace
