// What the 64-bit DLL leaves behind and lets out: load and unload rounds,
// FreeLibrary without Uninit, failed Inits, other children started while
// Init runs, a helper in a folder of a long path with characters outside
// the code page, and what the helper costs in memory.
#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_support.h"
#include "protocol.h"
#include "support/child_process.h"
#include "support/handle_count.h"
#include "support/scratch.h"
#include "support/wine_env.h"

namespace {

// A child of this program that looks through every handle it inherited for
// a section that is the bridge's (see main below).
constexpr char kProbeArgument[] = "--probe-inherited";

std::string ProgramPath()
{
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
}

class X64Lifetime : public PharLapTest {};

template <typename Fn>
Fn Export(HMODULE module, const char *name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

// Each load takes a thread-local index; each unload must give it back, or
// the process runs out of them (after about a thousand rounds).
TEST_F(X64Lifetime, TwoThousandLoadAndUnloadRoundsLeaveEveryThreadLocalIndex)
{
    for (int round = 0; round < 2000; ++round) {
        HMODULE module = LoadLibraryA("pelmora.dll");
        ASSERT_NE(module, nullptr) << "round " << round << ": error " << GetLastError();
        FreeLibrary(module);
    }
    DWORD index = TlsAlloc();
    EXPECT_NE(index, TLS_OUT_OF_INDEXES);
    TlsFree(index);
}

// FreeLibrary without Uninit, with calls made from several threads, ends the
// helper and closes every handle the link opened; and so does a failed Init.
TEST_F(X64Lifetime, UnloadingWithoutUninitAndFailedInitsLeaveNoHandle)
{
    auto round = [](bool withCalls) {
        HMODULE module = LoadLibraryA("pelmora.dll");
        ASSERT_NE(module, nullptr);
        auto init = Export<decltype(&Pelmora_Init)>(module, "Pelmora_Init");
        auto read = Export<decltype(&Pelmora_ReadInteger)>(module, "Pelmora_ReadInteger");
        ASSERT_EQ(init(), StatusOk);
        std::vector<DWORD> helpers = HelpersOf(GetCurrentProcessId());
        ASSERT_EQ(helpers.size(), 1u);
        if (withCalls) {
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t)
                threads.emplace_back([&] {
                    int value;
                    for (int n = 0; n < 50; ++n)
                        read(0, 0, &value);
                });
            for (std::thread &thread : threads)
                thread.join();
        }
        FreeLibrary(module);
        EXPECT_TRUE(ProcessEnds(helpers[0], 10000));
    };
    round(true);
    const long before = OpenHandleCount();
    for (int n = 0; n < 5; ++n)
        round(n % 2 == 0);
    const long after = OpenHandleCount();
    EXPECT_LE(after, before + 2) << before << " before, " << after << " after 5 rounds";

    // A helper that starts and ends before it answers: a program whose own
    // library is missing, as the helper.
    ScratchFolder scratch("pelmora-x64-failed-init");
    ASSERT_TRUE(CopyFileA((ProgramFolder() + "pelmora.dll").c_str(),
                          (scratch / "pelmora.dll").c_str(), FALSE));
    ASSERT_TRUE(CopyFileA(X86Bin("pelmora.exe").c_str(), (scratch / "pelmora-host.exe").c_str(),
                          FALSE));
    Pelmora64 failing(scratch / "pelmora.dll");
    ASSERT_TRUE(failing.loaded());
    EXPECT_EQ(failing->Init(), StatusLoadLibraryFailed);
    const long beforeFailures = OpenHandleCount();
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(failing->Init(), StatusLoadLibraryFailed);
    const long afterFailures = OpenHandleCount();
    EXPECT_LE(afterFailures, beforeFailures + 2)
        << beforeFailures << " before, " << afterFailures << " after 5 failed Inits";
}

// This process's handles that a child started with inheritance receives.
int InheritableHandles()
{
    int count = 0;
    for (ULONG_PTR value = 4; value < 4 * 4096; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) &&
            (flags & HANDLE_FLAG_INHERIT) != 0)
            ++count;
    }
    return count;
}

// Another thread of the program starts children that inherit every
// inheritable handle, again and again, while Init and Uninit run: none may
// find the bridge's section among them. And no handle of the link, event
// or other, is inheritable while it is bound.
TEST_F(X64Lifetime, ChildrenStartedWhileInitRunsInheritNothingOfTheBridge)
{
    Pelmora64 pelmora;
    ASSERT_TRUE(pelmora.loaded());
    const int inheritableBefore = InheritableHandles();
    ASSERT_EQ(pelmora->Init(), StatusOk);
    EXPECT_EQ(InheritableHandles(), inheritableBefore);
    ASSERT_EQ(pelmora->Uninit(), StatusOk);
    std::atomic<bool> stop{false};
    std::atomic<int> children{0}, leaked{0}, failed{0};
    std::mutex reasonsLock;
    std::string reasons;
    const auto fail = [&](const char *what, DWORD code) {
        ++failed;
        std::lock_guard<std::mutex> hold(reasonsLock);
        reasons += std::string(" ") + what + " " + std::to_string(code);
    };
    auto start = [&] {
        while (!stop.load()) {
            std::string commandLine = "\"" + ProgramPath() + "\" " + kProbeArgument;
            STARTUPINFOA startup{};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION process{};
            if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr,
                                nullptr, &startup, &process)) {
                fail("CreateProcess error", GetLastError());
                continue;
            }
            const DWORD waited = WaitForSingleObject(process.hProcess, 30000);
            DWORD code = 1;
            GetExitCodeProcess(process.hProcess, &code);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
            ++children;
            if (code == 2)
                ++leaked;
            else if (waited != WAIT_OBJECT_0)
                fail("wait", waited);
            else if (code != 0)
                fail("exit code", code);
        }
    };
    std::vector<std::thread> starters;
    for (int t = 0; t < 4; ++t)
        starters.emplace_back(start);
    for (int cycle = 0; cycle < 30; ++cycle) {
        ASSERT_EQ(pelmora->Init(), StatusOk);
        int value;
        EXPECT_EQ(pelmora->ReadInteger(0, 0, &value), 0);
        ASSERT_EQ(pelmora->Uninit(), StatusOk);
    }
    stop = true;
    for (std::thread &starter : starters)
        starter.join();
    std::printf("%d children started during 30 Init/Uninit cycles\n", children.load());
    EXPECT_GT(children.load(), 0);
    EXPECT_EQ(leaked.load(), 0) << "children that received the bridge's section";
    EXPECT_EQ(failed.load(), 0) << "children that did not run their probe:" << reasons;
}

// A folder past MAX_PATH, named with characters outside any single code
// page: the helper starts from it, and a helper missing there is reported
// with the whole path, escaped as the trace escapes its text.
TEST_F(X64Lifetime, TheHelperStartsFromALongFolderAndItsFailureNamesItWhole)
{
    ScratchFolder scratch("pelmora-x64-long");
    std::wstring folder = L"\\\\?\\";
    {
        char full[MAX_PATH];
        GetFullPathNameA(scratch.path().c_str(), MAX_PATH, full, nullptr);
        for (const char *c = full; *c != '\0'; ++c)
            folder += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    }
    // "ü-日本-Ω" and a long tail, ten times: over 400 characters.
    const std::wstring part = L"\\\u00FC-\u65E5\u672C-\u03A9-folder-with-a-long-name-of-its-own";
    for (int level = 0; level < 10; ++level) {
        folder += part;
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) ||
                    GetLastError() == ERROR_ALREADY_EXISTS)
            << GetLastError();
    }
    ASSERT_GT(folder.size(), 400u);
    auto copy = [&](const std::string &from, const wchar_t *name) {
        std::wstring wideFrom(from.begin(), from.end());
        return CopyFileW(wideFrom.c_str(), (folder + L"\\" + name).c_str(), FALSE) != FALSE;
    };
    ASSERT_TRUE(copy(ProgramFolder() + "pelmora.dll", L"pelmora.dll"));
    const std::wstring trace = folder + L"\\trace.log";
    {
        HMODULE module = LoadLibraryW((folder + L"\\pelmora.dll").c_str());
        ASSERT_NE(module, nullptr) << GetLastError();
        auto init = Export<decltype(&Pelmora_Init)>(module, "Pelmora_Init");
        auto uninit = Export<decltype(&Pelmora_Uninit)>(module, "Pelmora_Uninit");
        // The trace file's name in this test's folder, the path's short.
        const std::string traceFile = scratch / "trace.log";
        {
            ScopedVariable tracing("PELMORA_TRACE", traceFile.c_str());
            EXPECT_EQ(init(), StatusLoadLibraryFailed);
        }
        const std::string text = ReadFileBytes(traceFile);
        // The folder as UTF-8, each byte outside printable ASCII as \xNN
        // and each backslash doubled.
        std::string expected;
        const std::wstring shown = folder.substr(4) + L"\\pelmora-host.exe";
        int bytes = WideCharToMultiByte(CP_UTF8, 0, shown.c_str(), -1, nullptr, 0, nullptr, nullptr);
        std::string utf8(static_cast<size_t>(bytes), '\0');
        WideCharToMultiByte(CP_UTF8, 0, shown.c_str(), -1, &utf8[0], bytes, nullptr, nullptr);
        utf8.resize(static_cast<size_t>(bytes) - 1);
        for (unsigned char c : utf8) {
            char escaped[8];
            if (c == '\\')
                expected += "\\\\";
            else if (c < 0x20 || c >= 0x7F) {
                std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
                expected += escaped;
            } else
                expected += static_cast<char>(c);
        }
        EXPECT_NE(text.find("helper-failed=\"" + expected + ": CreateProcessW failed: system error"),
                  std::string::npos)
            << "expected the path " << expected << "\nin " << text;

        ASSERT_TRUE(copy(X86Bin("pelmora-host.exe"), L"pelmora-host.exe"));
        EXPECT_EQ(init(), StatusOk);
        auto read = Export<decltype(&Pelmora_ReadInteger)>(module, "Pelmora_ReadInteger");
        int value;
        EXPECT_EQ(read(0, 0, &value), 0);
        EXPECT_EQ(uninit(), StatusOk);
        FreeLibrary(module);
    }
    // The scratch folder cannot remove what is past MAX_PATH: the files
    // and folders go here, deepest first.
    DeleteFileW((folder + L"\\pelmora.dll").c_str());
    DeleteFileW((folder + L"\\pelmora-host.exe").c_str());
    for (int level = 0; level < 10; ++level) {
        RemoveDirectoryW(folder.c_str());
        folder.resize(folder.size() - part.size());
    }
}

// What the helper holds: its commit charge and working set, with one and
// with 64 calling threads.
TEST_F(X64Lifetime, TheHelperCostsLittleMemory)
{
    Pelmora64 pelmora;
    ASSERT_TRUE(pelmora.loaded());
    ASSERT_EQ(pelmora->Init(), StatusOk);
    std::vector<DWORD> helpers = HelpersOf(GetCurrentProcessId());
    ASSERT_EQ(helpers.size(), 1u);
    HANDLE helper = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, helpers[0]);
    ASSERT_NE(helper, nullptr);
    auto measure = [&](int threadCount, PROCESS_MEMORY_COUNTERS *counters) {
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t)
            threads.emplace_back([&, t] {
                int value;
                for (int n = 0; n < 100; ++n)
                    pelmora->ReadInteger(static_cast<short>(t % 4), 0, &value);
            });
        for (std::thread &thread : threads)
            thread.join();
        counters->cb = sizeof *counters;
        return GetProcessMemoryInfo(helper, counters, sizeof *counters) != FALSE;
    };
    PROCESS_MEMORY_COUNTERS one{}, many{};
    ASSERT_TRUE(measure(1, &one));
    ASSERT_TRUE(measure(64, &many));
    CloseHandle(helper);
    const double mb = 1024.0 * 1024.0;
    std::printf("the helper with 1 calling thread: commit charge %.1f MB, working set %.1f MB\n",
                one.PagefileUsage / mb, one.WorkingSetSize / mb);
    std::printf("the helper with 64 calling threads: commit charge %.1f MB, working set %.1f MB\n",
                many.PagefileUsage / mb, many.WorkingSetSize / mb);
    EXPECT_LT(one.PagefileUsage, 16 * 1024 * 1024u);
    EXPECT_LT(one.WorkingSetSize, 16 * 1024 * 1024u);
}

// The child's side of the inheritance test: exit code 2 when one of its
// handles is a section that holds the bridge's header, else 0.
int ProbeInherited()
{
    for (ULONG_PTR value = 4; value < 4 * 4096; value += 4) {
        HANDLE handle = reinterpret_cast<HANDLE>(value);
        DWORD flags;
        if (!GetHandleInformation(handle, &flags))
            continue;
        void *view = MapViewOfFile(handle, FILE_MAP_READ, 0, 0, sizeof(uint32_t));
        if (view == nullptr)
            continue;
        const bool bridge = *static_cast<const uint32_t *>(view) == pelmora::bridge::kMagic;
        UnmapViewOfFile(view);
        if (bridge)
            return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::string(argv[1]) == kProbeArgument)
        return ProbeInherited();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
