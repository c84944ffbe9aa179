// The helper's faults: missing, killed while calls wait, and its client
// killed. No call hangs, every call after a fault says -1002, and the next
// Pelmora_Init starts a new helper.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_support.h"
#include "support/wine_env.h"

namespace {

// A child of this program that binds through its own helper and then waits
// to be killed (see main below).
constexpr char kChildArgument[] = "--bind-and-wait";

class X64Faults : public testing::Test {
protected:
    void SetUp() override
    {
        SetOsVariable("PharLap");
        GetCurrentDirectoryA(MAX_PATH, previous_);
        ASSERT_TRUE(SetCurrentDirectoryA(X86Bin().c_str()));
    }
    void TearDown() override
    {
        SetCurrentDirectoryA(previous_);
        SetVariable("STANDIN_CALL_DELAY_MS", nullptr);
        SetOsVariable(nullptr);
        RemoveScratch(scratch_);
    }
    char previous_[MAX_PATH] = {};
    std::string scratch_;
};

std::string ReadWholeFile(const std::string &path)
{
    std::string text;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return text;
    char buffer[4096];
    DWORD got;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    CloseHandle(file);
    return text;
}

std::string ProgramPath()
{
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
}

TEST_F(X64Faults, AMissingHelperFailsInitAndEveryCallWithoutHanging)
{
    scratch_ = MakeScratch("pelmora-x64-nohelper");
    ASSERT_FALSE(scratch_.empty());
    ASSERT_TRUE(CopyFileA((ProgramFolder() + "pelmora.dll").c_str(),
                          (scratch_ + "pelmora.dll").c_str(), FALSE));
    // With the trace on, the trace says why.
    const std::string trace = scratch_ + "trace.log";
    SetVariable("PELMORA_TRACE", trace.c_str());
    {
        Pelmora64 pelmora(scratch_ + "pelmora.dll");
        ASSERT_TRUE(pelmora.loaded());
        EXPECT_EQ(pelmora->Init(), StatusLoadLibraryFailed);
        SetVariable("PELMORA_TRACE", nullptr);
        const std::string text = ReadWholeFile(trace);
        EXPECT_NE(text.find(" Pelmora_Init status=-1002 message=\"Unable to load DLL.\" "
                            "helper-failed=\""),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("pelmora-host.exe: CreateProcessW failed: system error 2"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.back(), '\n');
        int value;
        EXPECT_EQ(pelmora->ReadInteger(0, 0, &value), StatusLoadLibraryFailed);
        EXPECT_EQ(pelmora->ReadIntegerByName("daq0", 0, nullptr), StatusInvalidParameter);
        EXPECT_EQ(pelmora->Init(), StatusLoadLibraryFailed);
        EXPECT_EQ(pelmora->Uninit(), StatusOk);
    }
    // A helper that starts but ends before it answers (here a program whose
    // own library is missing) fails the same way, and says how it ended.
    {
        ASSERT_TRUE(CopyFileA(X86Bin("pelmora.exe").c_str(), (scratch_ + "pelmora-host.exe").c_str(),
                              FALSE));
        SetVariable("PELMORA_TRACE", trace.c_str());
        Pelmora64 pelmora(scratch_ + "pelmora.dll");
        ASSERT_TRUE(pelmora.loaded());
        EXPECT_EQ(pelmora->Init(), StatusLoadLibraryFailed);
        SetVariable("PELMORA_TRACE", nullptr);
        EXPECT_NE(ReadWholeFile(trace).find("pelmora-host.exe: the helper ended before it answered "
                                            "(exit code 0x"),
                  std::string::npos)
            << ReadWholeFile(trace);
        EXPECT_TRUE(HelpersOf(GetCurrentProcessId()).empty());
        int value;
        EXPECT_EQ(pelmora->ReadInteger(0, 0, &value), StatusLoadLibraryFailed);
    }
    // A helper that is no program at all fails the same way.
    {
        ASSERT_TRUE(CopyFileA((ProgramFolder() + "pelmora.dll").c_str(),
                              (scratch_ + "pelmora-host.exe").c_str(), FALSE));
        Pelmora64 pelmora(scratch_ + "pelmora.dll");
        ASSERT_TRUE(pelmora.loaded());
        EXPECT_EQ(pelmora->Init(), StatusLoadLibraryFailed);
        EXPECT_TRUE(HelpersOf(GetCurrentProcessId()).empty());
    }
}

TEST_F(X64Faults, TheHelperInheritsTheEnvironmentAndWritesTheTrace)
{
    scratch_ = MakeScratch("pelmora-x64-trace");
    const std::string trace = scratch_ + "trace.log";
    SetVariable("PELMORA_TRACE", trace.c_str());
    {
        Pelmora64 pelmora;
        ASSERT_TRUE(pelmora.loaded());
        ASSERT_EQ(pelmora->Init(), StatusOk);
        int value;
        EXPECT_EQ(pelmora->ReadInteger(2, 16, &value), 0);
    }
    SetVariable("PELMORA_TRACE", nullptr);
    const std::string text = ReadWholeFile(trace);
    EXPECT_NE(text.find("Pelmora_Init status=0 setting=PharLap os=\"PharLap\""), std::string::npos)
        << text;
    EXPECT_NE(text.find("Pelmora_ReadInteger"), std::string::npos) << text;
    EXPECT_NE(text.find("Pelmora_Uninit status=0"), std::string::npos) << text;
}

TEST_F(X64Faults, AHelperKilledWhileCallsWaitFailsThemAndTheNextInitStartsAnother)
{
    // Every provider call takes 20 ms, so calls are waiting when it dies.
    SetVariable("STANDIN_CALL_DELAY_MS", "20");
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
                const bool after = killed.load();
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
    Sleep(150);
    HANDLE helper = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, helpers[0]);
    ASSERT_NE(helper, nullptr);
    ASSERT_TRUE(TerminateProcess(helper, 9));
    WaitForSingleObject(helper, INFINITE);
    CloseHandle(helper);
    killed = true;
    // 40 calls of 20 ms each would take 800 ms; a hang would take forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running.load() > 0 && std::chrono::steady_clock::now() < deadline)
        Sleep(10);
    ASSERT_EQ(running.load(), 0) << "calls hang after the helper died";
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_GT(okBeforeKill.load(), 0);
    EXPECT_EQ(wrongAfterKill.load(), 0);

    SetVariable("STANDIN_CALL_DELAY_MS", nullptr);
    ASSERT_EQ(pelmora->Init(), StatusOk);
    std::vector<DWORD> next = HelpersOf(GetCurrentProcessId());
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(next[0], helpers[0]);
    int value = 0;
    EXPECT_EQ(pelmora->WriteInteger(3, 4, 42), 0);
    EXPECT_EQ(pelmora->ReadInteger(3, 4, &value), 0);
    EXPECT_EQ(value, 42);
}

TEST_F(X64Faults, UnloadingTheLibraryWithoutUninitEndsTheHelper)
{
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
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd, writeEnd;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string commandLine = "\"" + ProgramPath() + "\" " + kChildArgument;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr,
                               nullptr, &startup, &child));
    CloseHandle(writeEnd);
    char answer[16] = {};
    DWORD got = 0;
    ReadFile(readEnd, answer, sizeof answer - 1, &got, nullptr);
    CloseHandle(readEnd);
    ASSERT_STREQ(answer, "bound\n");

    std::vector<DWORD> helpers = HelpersOf(child.dwProcessId);
    ASSERT_EQ(helpers.size(), 1u);
    TerminateProcess(child.hProcess, 9);
    WaitForSingleObject(child.hProcess, INFINITE);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    EXPECT_TRUE(ProcessEnds(helpers[0], 10000)) << "the helper outlived its client";
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::string(argv[1]) == kChildArgument) {
        SetOsVariable("PharLap");
        Pelmora64 *pelmora = new Pelmora64();
        if (!pelmora->loaded() || (*pelmora)->Init() != 0)
            return 1;
        DWORD written;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "bound\n", 6, &written, nullptr);
        Sleep(INFINITE);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
