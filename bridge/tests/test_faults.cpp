// The helper's faults: missing, killed while calls wait, and its client
// killed. No call hangs, every call after a fault says -1002, and the next
// Pelmora_Init starts a new helper.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_support.h"
#include "support/child_process.h"
#include "support/scratch.h"
#include "support/wine_env.h"

namespace {

// A child of this program that binds through its own helper and then waits
// to be killed (see main below).
constexpr char kChildArgument[] = "--bind-and-wait";

// The tests share no state beyond what the fixture sets up: each loads the DLL itself or has a
// child process do it. They find the helper by asking for the helper processes of a given process
// id, then make it fail or kill one side, and check both the statuses that calls return and
// whether a helper process is left.
class X64Faults : public PharLapTest {};

// The path lets a test start a second copy of this same executable, which main turns into the
// client to be killed.
std::string ProgramPath()
{
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
}

TEST_F(X64Faults, AMissingHelperFailsInitAndEveryCallWithoutHanging)
{
    ScratchFolder scratch("pelmora-x64-nohelper");
    const std::string library = scratch / "pelmora.dll";
    ASSERT_TRUE(CopyFileA((ProgramFolder() + "pelmora.dll").c_str(), library.c_str(), FALSE));
    // With the trace on, the trace says why.
    const std::string trace = scratch / "trace.log";
    {
        // The DLL is loaded from the scratch folder, which holds no pelmora-host.exe at this
        // point.
        Pelmora64 pelmora(library);
        ASSERT_TRUE(pelmora.loaded());
        {
            // The variable is set only around this Init, so the trace read below covers that call
            // and not the ones after it.
            ScopedVariable tracing("PELMORA_TRACE", trace.c_str());
            EXPECT_EQ(pelmora->Init(), StatusLoadLibraryFailed);
        }
        const std::string text = ReadFileBytes(trace);
        EXPECT_NE(text.find(" Pelmora_Init status=-1002 message=\"Unable to load DLL.\" "
                            "helper-failed=\""),
                  std::string::npos)
            << text;
        // System error 2 is Windows' ERROR_FILE_NOT_FOUND, so the message must name the missing
        // program and not some later failure.
        EXPECT_NE(text.find("pelmora-host.exe: CreateProcessW failed: system error 2"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.back(), '\n');
        int value;
        EXPECT_EQ(pelmora->ReadInteger(0, 0, &value), StatusLoadLibraryFailed);
        // The null result pointer is reported ahead of the missing helper: a bad argument gives
        // its own status even when there is no link.
        EXPECT_EQ(pelmora->ReadIntegerByName("daq0", 0, nullptr), StatusInvalidParameter);
        EXPECT_EQ(pelmora->Init(), StatusLoadLibraryFailed);
        // Uninit returns StatusOk even though no Init before it succeeded.
        EXPECT_EQ(pelmora->Uninit(), StatusOk);
    }
    // A helper that starts but ends before it answers (here a program whose
    // own library is missing) fails the same way, and says how it ended.
    {
        ASSERT_TRUE(CopyFileA(X86Bin("pelmora.exe").c_str(), (scratch / "pelmora-host.exe").c_str(),
                              FALSE));
        Pelmora64 pelmora(library);
        ASSERT_TRUE(pelmora.loaded());
        {
            ScopedVariable tracing("PELMORA_TRACE", trace.c_str());
            EXPECT_EQ(pelmora->Init(), StatusLoadLibraryFailed);
        }
        const std::string text = ReadFileBytes(trace);
        EXPECT_NE(text.find("pelmora-host.exe: the helper ended before it answered (exit code 0x"),
                  std::string::npos)
            << text;
        EXPECT_TRUE(HelpersOf(GetCurrentProcessId()).empty());
        int value;
        EXPECT_EQ(pelmora->ReadInteger(0, 0, &value), StatusLoadLibraryFailed);
    }
    // A helper that is no program at all fails the same way.
    {
        // The 64-bit DLL stands in under the helper's name, because Windows will not start a DLL
        // as a process. FALSE lets the copy replace the program put there above, which has to have
        // ended first, since a running image cannot be overwritten.
        ASSERT_TRUE(CopyFileA((ProgramFolder() + "pelmora.dll").c_str(),
                              (scratch / "pelmora-host.exe").c_str(), FALSE));
        Pelmora64 pelmora(library);
        ASSERT_TRUE(pelmora.loaded());
        EXPECT_EQ(pelmora->Init(), StatusLoadLibraryFailed);
        EXPECT_TRUE(HelpersOf(GetCurrentProcessId()).empty());
    }
}

TEST_F(X64Faults, TheHelperInheritsTheEnvironmentAndWritesTheTrace)
{
    ScratchFolder scratch("pelmora-x64-trace");
    const std::string trace = scratch / "trace.log";
    {
        // Declared before pelmora, so it is destroyed after it and tracing is still on while the
        // library is let go.
        ScopedVariable tracing("PELMORA_TRACE", trace.c_str());
        Pelmora64 pelmora;
        ASSERT_TRUE(pelmora.loaded());
        ASSERT_EQ(pelmora->Init(), StatusOk);
        int value;
        EXPECT_EQ(pelmora->ReadInteger(2, 16, &value), 0);
    }
    // The trace is read only after the block has closed. The test calls no Uninit itself, so the
    // Uninit line looked for below has to come from pelmora's destruction.
    const std::string text = ReadFileBytes(trace);
    EXPECT_NE(text.find("Pelmora_Init status=0 setting=PharLap os=\"PharLap\""), std::string::npos)
        << text;
    EXPECT_NE(text.find("Pelmora_ReadInteger"), std::string::npos) << text;
    EXPECT_NE(text.find("Pelmora_Uninit status=0"), std::string::npos) << text;
}

TEST_F(X64Faults, AHelperKilledWhileCallsWaitFailsThemAndTheNextInitStartsAnother)
{
    // Every provider call takes 20 ms, so calls are waiting when it dies.
    auto delay = std::make_unique<ScopedVariable>("STANDIN_CALL_DELAY_MS", "20");
    Pelmora64 pelmora;
    ASSERT_TRUE(pelmora.loaded());
    ASSERT_EQ(pelmora->Init(), StatusOk);
    std::vector<DWORD> helpers = HelpersOf(GetCurrentProcessId());
    ASSERT_EQ(helpers.size(), 1u);

    const int kThreads = 8;
    std::atomic<bool> killed{false};
    std::atomic<int> okBeforeKill{0}, wrongAfterKill{0}, running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < 40; ++n) {
                int value;
                // The flag is read before the call starts. A call already under way when the
                // helper dies may rightly return either status, so only calls begun after the kill
                // are held to -1002.
                const bool after = killed.load();
                // Odd threads read and even ones write by name, so four threads wait in each kind
                // of call.
                int status = t % 2 ? pelmora->ReadInteger(0, 0, &value)
                                   : pelmora->WriteDoubleByName("daq1", 8, 1.0);
                if (status == 0 && !after)
                    ++okBeforeKill;
                if (after && status != StatusLoadLibraryFailed)
                    ++wrongAfterKill;
            }
            --running;
        });
    }
    // At 20 ms or more a call, a thread needs at least 800 ms for its 40 calls, so after 150 ms
    // every thread is still in its loop.
    Sleep(150);
    HANDLE helper = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, helpers[0]);
    ASSERT_NE(helper, nullptr);
    ASSERT_TRUE(TerminateProcess(helper, 9));
    // TerminateProcess only starts the ending. Waiting here means killed is set once the process
    // is really gone; set earlier, it could count a last good answer as wrong.
    WaitForSingleObject(helper, INFINITE);
    CloseHandle(helper);
    killed = true;
    // 40 calls of 20 ms each would take 800 ms; a hang would take forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Joining has no time limit, so the threads are counted down through running and joined only
    // once all have finished.
    while (running.load() > 0 && std::chrono::steady_clock::now() < deadline)
        Sleep(10);
    ASSERT_EQ(running.load(), 0) << "calls hang after the helper died";
    for (std::thread &thread : threads)
        thread.join();
    // Without a success before the kill, the test would not show that a working link was broken.
    EXPECT_GT(okBeforeKill.load(), 0);
    EXPECT_EQ(wrongAfterKill.load(), 0);

    // The variable goes before the next Init, so the new helper starts without the delay.
    delay.reset();
    // Init is called with no Uninit in between: the dead link must not count as still bound.
    ASSERT_EQ(pelmora->Init(), StatusOk);
    std::vector<DWORD> next = HelpersOf(GetCurrentProcessId());
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(next[0], helpers[0]);
    int value = 0;
    EXPECT_EQ(pelmora->WriteInteger(3, 4, 42), 0);
    EXPECT_EQ(pelmora->ReadInteger(3, 4, &value), 0);
    EXPECT_EQ(value, 42);
}

TEST_F(X64Faults, UninitAfterTheHelperDiedReturnsAtOnceAndInitStartsAfresh)
{
    Pelmora64 pelmora;
    ASSERT_TRUE(pelmora.loaded());
    ASSERT_EQ(pelmora->Init(), StatusOk);
    std::vector<DWORD> helpers = HelpersOf(GetCurrentProcessId());
    ASSERT_EQ(helpers.size(), 1u);
    HANDLE helper = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, helpers[0]);
    ASSERT_NE(helper, nullptr);
    TerminateProcess(helper, 9);
    WaitForSingleObject(helper, INFINITE);
    CloseHandle(helper);
    // No call has seen it die yet: Uninit finds out, and neither hangs.
    EXPECT_EQ(pelmora->Uninit(), StatusOk);
    int value;
    EXPECT_EQ(pelmora->ReadInteger(0, 0, &value), StatusLoadLibraryFailed);
    ASSERT_EQ(pelmora->Init(), StatusOk);
    EXPECT_EQ(pelmora->WriteShortByName("daq1", 2, 7), 0);
}

TEST_F(X64Faults, UnloadingTheLibraryWithoutUninitEndsTheHelper)
{
    // Loaded by hand and not through Pelmora64, so that FreeLibrary is the only thing that ends
    // the link.
    HMODULE module = LoadLibraryA("pelmora.dll");
    ASSERT_NE(module, nullptr);
    auto init = reinterpret_cast<decltype(&Pelmora_Init)>(
        reinterpret_cast<void *>(GetProcAddress(module, "Pelmora_Init")));
    ASSERT_EQ(init(), StatusOk);
    std::vector<DWORD> helpers = HelpersOf(GetCurrentProcessId());
    ASSERT_EQ(helpers.size(), 1u);
    FreeLibrary(module);
    EXPECT_TRUE(ProcessEnds(helpers[0], 10000));
}

TEST_F(X64Faults, TheHelperEndsWhenItsClientIsKilled)
{
    ChildProcess child(ProgramPath(), kChildArgument);
    ASSERT_TRUE(child.started());
    // Waits at most 1000 times 10 ms, about 10 s, and stops early if the child ends without
    // binding.
    for (int wait = 0; wait < 1000 && child.OutputSoFar().find("bound") == std::string::npos &&
                       !child.ended();
         ++wait)
        Sleep(10);
    ASSERT_EQ(child.OutputSoFar(), "bound\n");

    // The helper belongs to the child, so it is looked up under the child's id, and before the
    // kill, while the child is there to be its parent.
    std::vector<DWORD> helpers = HelpersOf(child.id());
    ASSERT_EQ(helpers.size(), 1u);
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, child.id());
    ASSERT_NE(process, nullptr);
    // A terminated process runs no DLL detach code, so the helper has to notice by itself that its
    // client is gone.
    TerminateProcess(process, 9);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    EXPECT_TRUE(ProcessEnds(helpers[0], 10000)) << "the helper outlived its client";
}

}  // namespace

// The child's mode is handled before GoogleTest starts, so the child runs no tests.
int main(int argc, char **argv)
{
    if (argc == 2 && std::string(argv[1]) == kChildArgument) {
        // No fixture runs in the child, so it sets the variable itself before Init.
        SetOsVariable("PharLap");
        Pelmora64 *pelmora = new Pelmora64();
        // Exit code 1 ends the child without the "bound" line, which stops the parent's wait and
        // fails its comparison.
        if (!pelmora->loaded() || (*pelmora)->Init() != 0)
            return 1;
        DWORD written;
        // WriteFile sends exactly these 6 bytes, with no newline translation, and the parent
        // compares the whole output with "bound\n".
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "bound\n", 6, &written, nullptr);
        FlushFileBuffers(GetStdHandle(STD_OUTPUT_HANDLE));
        Sleep(INFINITE);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
