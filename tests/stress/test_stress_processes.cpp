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
        std::string tag = std::to_string(GetCurrentProcessId());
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

    WorkerReport total;
    total.torn = total.faults = 0;
    for (int i = 0; i < kWorkers; ++i) {
        int code = workers[i]->Wait();
        const std::string &output = workers[i]->output();
        WorkerReport report;
        ASSERT_TRUE(ParseReport(output, &report)) << "worker " << i << " (exit " << code
                                                  << "): " << output;
        EXPECT_EQ(code, 0) << "worker " << i << ": " << output;
        EXPECT_EQ(report.faults, 0) << "worker " << i << ": " << output;
        // The workers overlapped: each saw the others' counters move.
        EXPECT_GT(report.increases, 0) << "worker " << i;
        // Its counter holds the last value it wrote.
        int counter = 0;
        ASSERT_EQ(api().Pelmora_ReadInteger(kNumber, CounterOffset(i), &counter), 0);
        EXPECT_EQ(static_cast<unsigned>(counter), report.seq) << "worker " << i;
        total.ops += report.ops;
        total.increases += report.increases;
        total.torn += report.torn;
        total.faults += report.faults;
        total.seconds = report.seconds > total.seconds ? report.seconds : total.seconds;
    }
    printf("[ figure   ] processes: %d workers on one device, %lld calls in %.2f s = %.0f per "
           "second; %lld counter increases seen, %ld torn reads, %ld faults; %d refused "
           "simulators meanwhile\n",
           kWorkers, total.ops, total.seconds, total.ops / total.seconds, total.increases,
           total.torn, total.faults, refusals);
    EXPECT_EQ(total.torn, 0);
}

}  // namespace
