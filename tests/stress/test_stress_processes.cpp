// Several processes on one simulated device at once, each checking its own
// invariants: its sequence counter, which the others see only increase; its
// own slots, which read back unchanged; shared slots, never torn. Meanwhile
// processes whose simulator refuses its config fail to start, and change
// nothing for the others.
#include <stdio.h>

#include <memory>

#include <gtest/gtest.h>

#include "stress_layout.h"
#include "stress_support.h"
#include "support/wine_env.h"
#include "support/tool_runner.h"

using namespace stress_layout;

namespace {

const char kWorker[] = "stress_worker.exe";
const int kWorkers = 4;

struct WorkerReport {
    long long ops = 0, increases = 0;
    unsigned seq = 0;
    double seconds = 0;
    long torn = -1, faults = -1;
};

bool ParseReport(const std::string &output, WorkerReport *report)
{
    return sscanf(output.c_str(), "ops %lld increases %lld seq %u seconds %lf torn %ld faults %ld",
                  &report->ops, &report->increases, &report->seq, &report->seconds,
                  &report->torn, &report->faults) == 6;
}

class StressProcesses : public testing::Test {
protected:
    ~StressProcesses() override
    {
        if (ready_ != nullptr)
            CloseHandle(ready_);
        if (go_ != nullptr)
            CloseHandle(go_);
    }
    void SetUp() override
    {
        ASSERT_TRUE(library_.Load());
        ASSERT_EQ(api().Pelmora_Init(), 0);
        // The shared slots start whole.
        for (unsigned slot = 0; slot < kSharedSlots; ++slot) {
            ASSERT_EQ(api().Pelmora_WriteByte(kNumber, SharedOffset(0, slot), Pattern<char>::Make(slot)), 0);
            ASSERT_EQ(api().Pelmora_WriteShort(kNumber, SharedOffset(1, slot), Pattern<short>::Make(slot)), 0);
            ASSERT_EQ(api().Pelmora_WriteInteger(kNumber, SharedOffset(2, slot), Pattern<int>::Make(slot)), 0);
            ASSERT_EQ(api().Pelmora_WriteFloat(kNumber, SharedOffset(3, slot), Pattern<float>::Make(slot)), 0);
            ASSERT_EQ(api().Pelmora_WriteDouble(kNumber, SharedOffset(4, slot), Pattern<double>::Make(slot)), 0);
        }
    }
    void TearDown() override
    {
        if (library_.module() != nullptr)
            api().Pelmora_Uninit();
    }
    const PelmoraApi &api() const { return library_.api(); }

    // Starts the workers and lets them go together; false when one never
    // got ready.
    bool StartWorkers(double seconds, std::vector<std::unique_ptr<ChildProcess>> &workers)
    {
        static int started = 0;
        std::string tag = std::to_string(GetCurrentProcessId()) + "." + std::to_string(++started);
        ready_ = CreateSemaphoreA(nullptr, 0, kWorkers, ReadyName(tag).c_str());
        go_ = CreateEventA(nullptr, TRUE, FALSE, GoName(tag).c_str());
        if (ready_ == nullptr || go_ == nullptr)
            return false;
        char duration[32];
        snprintf(duration, sizeof duration, "%.3f", seconds);
        for (int i = 0; i < kWorkers; ++i) {
            workers.emplace_back(new ChildProcess(
                kWorker, "worker " + std::to_string(i) + " " + std::to_string(kWorkers) + " " +
                             duration + " " + tag));
            if (!workers.back()->started())
                return false;
        }
        for (int i = 0; i < kWorkers; ++i)
            if (WaitForSingleObject(ready_, 60000) != WAIT_OBJECT_0)
                return false;
        return SetEvent(go_) != 0;
    }

    // Waits for the workers and checks what each found and left: no fault,
    // the others' counters seen moving, its counter holding its last value.
    WorkerReport CollectWorkers(std::vector<std::unique_ptr<ChildProcess>> &workers)
    {
        WorkerReport total;
        total.torn = total.faults = 0;
        for (int i = 0; i < kWorkers; ++i) {
            int code = workers[i]->Wait();
            const std::string &output = workers[i]->output();
            WorkerReport report;
            if (!ParseReport(output, &report)) {
                ADD_FAILURE() << "worker " << i << " (exit " << code << "): " << output;
                continue;
            }
            EXPECT_EQ(code, 0) << "worker " << i << ": " << output;
            EXPECT_EQ(report.faults, 0) << "worker " << i << ": " << output;
            EXPECT_GT(report.increases, 0) << "worker " << i;
            int counter = 0;
            EXPECT_EQ(api().Pelmora_ReadInteger(kNumber, CounterOffset(i), &counter), 0);
            EXPECT_EQ(static_cast<unsigned>(counter), report.seq) << "worker " << i;
            total.ops += report.ops;
            total.increases += report.increases;
            total.torn += report.torn;
            total.faults += report.faults;
            total.seconds = report.seconds > total.seconds ? report.seconds : total.seconds;
        }
        return total;
    }

    StressRig rig_{kConfig};
    SimOnSearchPath search_;
    StressLibrary library_;
    HANDLE ready_ = nullptr, go_ = nullptr;
};

TEST_F(StressProcesses, WorkersOnOneDeviceWhileRefusedSimulatorsComeAndGo)
{
    // Configs the simulator refuses, one of them naming the workers' data
    // folder with another size for their device.
    const std::string refused[] = {
        rig_.WriteConfig("twice.ini", "1 daq1 65536\n1 again 64\ndata-folder mem\n"),
        rig_.WriteConfig("size.ini", "1 daq1 0x4000001\ndata-folder mem\n"),
        rig_.folder() / "missing.ini",
    };
    const double seconds = StressSeconds(2.0);
    std::vector<std::unique_ptr<ChildProcess>> workers;
    ASSERT_TRUE(StartWorkers(seconds, workers));
    double start = Now();

    // While they run: processes whose simulator refuses to load.
    int refusals = 0;
    do {
        for (const std::string &config : refused) {
            std::unique_ptr<ChildProcess> child;
            {
                ScopedVariable variable("PELMORA_SIM_CONFIG", config.c_str());
                child.reset(new ChildProcess(kWorker, "init"));
            }
            EXPECT_EQ(child->Wait(), 0) << child->output();
            EXPECT_EQ(child->output(), "init -1002 provider none\r\n") << config;
            std::string reason = rig_.RefusalText();
            EXPECT_NE(reason.find(config.substr(config.find_last_of('\\') + 1)), std::string::npos)
                << reason;
            ++refusals;
        }
    } while (Now() - start < seconds * 0.8);

    WorkerReport total = CollectWorkers(workers);
    printf("[ figure   ] processes: %d workers on one device, %lld calls in %.2f s = %.0f per "
           "second; %lld counter increases seen, %ld torn reads, %ld faults; %d refused "
           "simulators meanwhile\n",
           kWorkers, total.ops, total.seconds, total.ops / total.seconds, total.increases,
           total.torn, total.faults, refusals);
    EXPECT_EQ(total.torn, 0);
}

}  // namespace

// The pelmora tool run with bad input while the workers run: it exits with
// 2 and makes no call, not even Pelmora_Init (the call trace it would write
// stays absent), so its bad writes leave the device as it was. The tool,
// pelmora.dll and the simulator sit in a folder of their own, where the
// tool's pelmora.dll loads the gaverth.dll beside it on the Phar Lap setting.
TEST_F(StressProcesses, TheToolWithBadInputCallsNothingWhileWorkersRun)
{
    const std::string tool = rig_.folder() / "tool\\";
    ASSERT_TRUE(CreateDirectoryA(tool.c_str(), nullptr));
    for (const std::string &file : {ProgramFolder() + "..\\bin\\pelmora.exe", PelmoraDllPath(),
                                    SimDllPath()})
        ASSERT_TRUE(CopyFileA(file.c_str(), (tool + file.substr(file.find_last_of('\\') + 1)).c_str(),
                              FALSE))
            << file;
    const std::string trace = rig_.folder() / "trace.txt";
    const Environment environment = {{"OS", "PharLap"}, {"PELMORA_TRACE", trace.c_str()}};
    auto run = [&](const std::vector<std::string> &args) {
        DeleteFileA(trace.c_str());
        return RunTool(args, environment, tool);
    };

    // What the bad writes aim at, and the device's last bytes.
    const unsigned kTarget = 0x3000, kEnd = kSize - 8;
    for (unsigned offset : {kTarget, kTarget + 4, kEnd, kEnd + 4})
        ASSERT_EQ(api().Pelmora_WriteInteger(kNumber, offset, 0x5EED0000 + offset), 0);
    auto unchanged = [&] {
        for (unsigned offset : {kTarget, kTarget + 4, kEnd, kEnd + 4}) {
            int value = 0;
            if (api().Pelmora_ReadInteger(kNumber, offset, &value) != 0 ||
                value != static_cast<int>(0x5EED0000 + offset))
                return false;
        }
        return true;
    };
    const std::vector<std::vector<std::string>> badInput = {
        {"write", "int", "daq1", "0x3000", "1", "2", "nine"},
        {"write", "short", "daq1", "0x3000", "40000"},
        {"write", "float", "1", "0x3000", "1", "-1e39"},
        {"write", "double", "daq1", "0x3000", "1e999"},
        {"write", "byte", "daq1", "0xffffffff", "1", "2"},
        {"write", "int", "daq1", "0x100000000", "1"},
        {"write", "int", "40000", "0x3000", "1"},
        {"write", "int", "name:", "0x3000", "1"},
        {"write", "long", "daq1", "0x3000", "1"},
        {"write", "int", "daq1", "0x3000"},
        {"write", "--force", "int", "daq1", "0x3000", "1"},
        {"read", "int", "daq1"},
        {"frobnicate", "daq1", "0x3000"},
    };

    const double seconds = StressSeconds(2.0);
    std::vector<std::unique_ptr<ChildProcess>> workers;
    ASSERT_TRUE(StartWorkers(seconds, workers));
    double start = Now();
    int runs = 0;
    do {
        for (const auto &args : badInput) {
            std::string line;
            for (const std::string &arg : args)
                line += arg + " ";
            ToolResult result = run(args);
            EXPECT_EQ(result.exitCode, 2) << line << result.err;
            EXPECT_EQ(result.out, "") << line;
            EXPECT_EQ(result.err.compare(0, 9, "pelmora: "), 0) << line << result.err;
            EXPECT_EQ(GetFileAttributesA(trace.c_str()), INVALID_FILE_ATTRIBUTES)
                << line << "made a call: " << ReadFileBytes(trace);
            EXPECT_TRUE(unchanged()) << line;
            ++runs;
        }
    } while (Now() - start < seconds * 0.8);

    // Values that would run past the device's end: the tool asks the size,
    // exits with 1 and writes none of them.
    ToolResult past = run({"write", "int", "daq1", std::to_string(kEnd), "1", "2", "3"});
    EXPECT_EQ(past.exitCode, 1) << past.err;
    EXPECT_TRUE(unchanged());
    EXPECT_NE(ReadFileBytes(trace).find("Pelmora_SharedMemorySizeByName"), std::string::npos);
    EXPECT_EQ(ReadFileBytes(trace).find("Pelmora_Write"), std::string::npos) << ReadFileBytes(trace);
    // Good input through the same folder does reach the workers' device,
    // and the trace shows the call.
    ToolResult good = run({"write", "int", "daq1", "0x3100", "77"});
    EXPECT_EQ(good.exitCode, 0) << good.err;
    EXPECT_NE(ReadFileBytes(trace).find("Pelmora_WriteIntegerByName"), std::string::npos);
    int value = 0;
    EXPECT_EQ(api().Pelmora_ReadInteger(kNumber, 0x3100, &value), 0);
    EXPECT_EQ(value, 77);

    WorkerReport total = CollectWorkers(workers);
    printf("[ figure   ] tool: %d runs with bad input while %d workers made %lld calls: "
           "all exited with 2 and made no call\n",
           runs, kWorkers, total.ops);
    EXPECT_EQ(total.torn, 0);
}
