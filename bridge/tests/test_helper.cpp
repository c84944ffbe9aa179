// What the 64-bit DLL does with a helper that misbehaves (the tests' own
// fake helpers, not the real one): one that never answers, or stops
// answering, is ended after the bound; one that answers what no call can,
// or ends at once with one of its exit codes, breaks the link with a
// message that says why. And what it promises beside: the trace is the
// program's, line for line as the 32-bit DLL writes it; the helper inherits
// no handle of the program; the helper unloads the provider only once no
// call is inside it.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_support.h"
#include "support/child_process.h"
#include "support/scratch.h"
#include "support/wine_env.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A folder with a copy of the 64-bit DLL and, as its helper, the given
// 32-bit program (and whatever else is asked for).
class HelperFolder {
public:
    HelperFolder(const char *name, const std::string &helper) : scratch_(name)
    {
        EXPECT_TRUE(CopyFileA((ProgramFolder() + "pelmora.dll").c_str(), dll().c_str(), FALSE));
        EXPECT_TRUE(CopyFileA(helper.c_str(), (scratch_ / "pelmora-host.exe").c_str(), FALSE));
    }
    void Add(const std::string &from, const char *as)
    {
        EXPECT_TRUE(CopyFileA(from.c_str(), (scratch_ / as).c_str(), FALSE)) << from;
    }
    std::string dll() const { return scratch_ / "pelmora.dll"; }
    std::string operator/(const std::string &name) const { return scratch_ / name; }

private:
    ScratchFolder scratch_;
};

class X64Helper : public PharLapTest {};

// Waits for the trace file to hold the text, for a little while: the helper
// may still be writing.
std::string TraceWith(const std::string &file, const std::string &text)
{
    std::string trace;
    for (int wait = 0; wait < 100; ++wait) {
        trace = ReadFileBytes(file);
        if (trace.find(text) != std::string::npos)
            break;
        Sleep(20);
    }
    return trace;
}

// A helper that starts and never answers is ended after 10 s, and Init
// returns -1002 saying so; one that answers Init and then stops answering
// fails the call the same way. The two run at once, each with its own copy
// of the DLL.
TEST_F(X64Helper, AHelperThatDoesNotAnswerIsEndedAfterTheBound)
{
    HelperFolder silent("pelmora-x64-silent", X86Bin("fakes\\fake_host.exe"));
    HelperFolder stalling("pelmora-x64-stall", X86Bin("fakes\\fake_host.exe"));
    const std::string silentTrace = silent / "trace.log", stallTrace = stalling / "trace.log";
    long long initTook = 0, callTook = 0;
    int initStatus = 0, callStatus = 0, callAgain = 0, stallInit = -1;
    std::thread first, second;
    // Each helper takes the environment at its start.
    {
        ScopedVariable mode("PELMORA_FAKE_HOST", "silent");
        ScopedVariable tracing("PELMORA_TRACE", silentTrace.c_str());
        first = std::thread([&] {
            Pelmora64 pelmora(silent.dll());
            ASSERT_TRUE(pelmora.loaded());
            const Clock::time_point start = Clock::now();
            initStatus = pelmora->Init();
            initTook = MillisecondsSince(start);
        });
        Sleep(1000);
    }
    {
        ScopedVariable mode("PELMORA_FAKE_HOST", "stall");
        ScopedVariable tracing("PELMORA_TRACE", stallTrace.c_str());
        Pelmora64 *pelmora = new Pelmora64(stalling.dll());
        ASSERT_TRUE(pelmora->loaded());
        stallInit = (*pelmora)->Init();
        second = std::thread([&, pelmora] {
            int value;
            const Clock::time_point start = Clock::now();
            callStatus = (*pelmora)->ReadInteger(0, 0, &value);
            callTook = MillisecondsSince(start);
            callAgain = (*pelmora)->ReadInteger(0, 0, &value);
            (*pelmora)->Uninit();
            delete pelmora;
        });
    }
    first.join();
    second.join();
    std::printf("Init with a silent helper took %lld ms; a call to a stalled one %lld ms\n",
                initTook, callTook);
    EXPECT_EQ(initStatus, StatusLoadLibraryFailed);
    EXPECT_GE(initTook, 9500);
    EXPECT_LE(initTook, 14000);
    EXPECT_NE(ReadFileBytes(silentTrace).find("Pelmora_Init status=-1002 message=\"Unable to load "
                                              "DLL.\" helper-failed=\""),
              std::string::npos);
    EXPECT_NE(ReadFileBytes(silentTrace).find("the helper did not answer within 10 s"),
              std::string::npos)
        << ReadFileBytes(silentTrace);
    EXPECT_EQ(stallInit, StatusOk);
    EXPECT_EQ(callStatus, StatusLoadLibraryFailed);
    EXPECT_GE(callTook, 9500);
    EXPECT_LE(callTook, 14000);
    EXPECT_EQ(callAgain, StatusLoadLibraryFailed);
    EXPECT_NE(ReadFileBytes(stallTrace).find("Pelmora_ReadInteger status=-1002"), std::string::npos)
        << ReadFileBytes(stallTrace);
    EXPECT_TRUE(HelpersOf(GetCurrentProcessId()).empty());
}

// A helper that answers what no call returns, or a value of another size,
// or another request, or ends at once with one of its exit codes: the call
// returns -1002, the helper is ended, and the trace says why.
TEST_F(X64Helper, WhatTheHelperSaysIsChecked)
{
    const struct {
        const char *mode;
        int init;        // what Init returns
        int read;        // what a read returns then (Init 0 only)
        const char *why; // in the trace
    } kCases[] = {
        {"init=1", StatusLoadLibraryFailed, 0, "the helper answered status 1, which the call never returns"},
        {"init=2", StatusLoadLibraryFailed, 0, "answered status 2,"},
        {"init=12345", StatusLoadLibraryFailed, 0, "answered status 12345,"},
        {"init=2147483647", StatusLoadLibraryFailed, 0, "answered status 2147483647,"},
        {"init=-2147483648", StatusLoadLibraryFailed, 0, "answered status -2147483648,"},
        {"init=-1", StatusLoadLibraryFailed, 0, "answered status -1,"},
        {"init=-1000", StatusRuntimeNotRegistered, 0, nullptr},
        {"number", StatusLoadLibraryFailed, 0, "the helper answered request 6 for request 1"},
        {"call=1", StatusOk, StatusLoadLibraryFailed, "answered status 1, which the call never returns"},
        {"call=2147483647", StatusOk, StatusLoadLibraryFailed, "answered status 2147483647,"},
        {"call=-77", StatusOk, -77, nullptr},
        {"call=-2147483648", StatusOk, INT_MIN, nullptr},
        {"size=3", StatusOk, StatusLoadLibraryFailed, "a value of 3 bytes, where the call has 4"},
        {"size=8", StatusOk, StatusLoadLibraryFailed, "a value of 8 bytes, where the call has 4"},
        {"exit=3", StatusLoadLibraryFailed, 0,
         "(exit code 0x00000003: it could not use the command line or the shared memory"},
        {"exit=4", StatusLoadLibraryFailed, 0,
         "(exit code 0x00000004: it is the helper of another version of Pelmora (protocol 99, "
         "this library's 3))"},
        {"exit=5", StatusLoadLibraryFailed, 0, "(exit code 0x00000005: it could not start a thread"},
    };
    HelperFolder folder("pelmora-x64-garbage", X86Bin("fakes\\fake_host.exe"));
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.mode);
        const std::string trace = folder / "trace.log";
        DeleteFileA(trace.c_str());
        ScopedVariable mode("PELMORA_FAKE_HOST", c.mode);
        ScopedVariable tracing("PELMORA_TRACE", trace.c_str());
        Pelmora64 pelmora(folder.dll());
        ASSERT_TRUE(pelmora.loaded());
        EXPECT_EQ(pelmora->Init(), c.init);
        int value = 12;
        if (c.init == StatusOk) {
            EXPECT_EQ(pelmora->ReadInteger(0, 0, &value), c.read);
            if (c.read == StatusLoadLibraryFailed) {
                EXPECT_EQ(value, 12);
                EXPECT_EQ(pelmora->WriteInteger(0, 0, 1), StatusLoadLibraryFailed);
            }
        }
        EXPECT_EQ(pelmora->Uninit(), StatusOk);
        if (c.why != nullptr) {
            const std::string text = TraceWith(trace, c.why);
            EXPECT_NE(text.find(c.why), std::string::npos) << text;
            EXPECT_NE(text.find(c.init == StatusOk ? "Pelmora_ReadInteger status=-1002 message="
                                                   : "Pelmora_Init status=-1002 message="),
                      std::string::npos)
                << text;
        }
        for (int wait = 0; wait < 200 && !HelpersOf(GetCurrentProcessId()).empty(); ++wait)
            Sleep(10);
        EXPECT_TRUE(HelpersOf(GetCurrentProcessId()).empty());
    }
}

// The lines of a trace file: the function and status of each, and the
// thread ids they name.
struct TraceLines {
    std::vector<std::string> calls;  // "Pelmora_Init -1002"
    std::vector<unsigned long> threads;
};
TraceLines ParseTrace(const std::string &text)
{
    TraceLines lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tid = line.find(" tid=");
        if (tid == std::string::npos)
            continue;
        std::istringstream words(line.substr(tid + 5));
        unsigned long thread = 0;
        std::string function, status;
        words >> thread >> function >> status;
        lines.threads.push_back(thread);
        lines.calls.push_back(function + " " + status);
    }
    return lines;
}

std::string Joined(const std::vector<std::string> &calls)
{
    std::string all;
    for (const std::string &call : calls)
        all += call + "; ";
    return all;
}

// The same calls with the 32-bit DLL (trace_sequence32, a program of the
// tests) and the 64-bit one write the same lines, each naming the thread
// that made the call: no line of the helper's own teardown, and the
// program's Uninit always has its line.
TEST_F(X64Helper, TheTraceIsTheProgramsLineForLineAsThe32BitDllWritesIt)
{
    struct Scenario {
        const char *name;
        const char *steps;
        bool provider;  // the stand-in can be found
    } kScenarios[] = {
        {"failed Inits", "pharlap init init uninit desktop init uninit uninit", false},
        {"calls", "pharlap init read read uninit init uninit", true},
    };
    for (const Scenario &scenario : kScenarios) {
        SCOPED_TRACE(scenario.name);
        ScratchFolder x86("pelmora-x64-trace32"), x64("pelmora-x64-trace64");
        ASSERT_TRUE(CopyFileA(X86Bin("pelmora.dll").c_str(), (x86 / "pelmora.dll").c_str(), FALSE));
        ASSERT_TRUE(CopyFileA(X86Bin("trace_sequence32.exe").c_str(),
                              (x86 / "trace_sequence32.exe").c_str(), FALSE));
        ASSERT_TRUE(CopyFileA((ProgramFolder() + "pelmora.dll").c_str(), (x64 / "pelmora.dll").c_str(), FALSE));
        ASSERT_TRUE(CopyFileA((ProgramFolder() + "pelmora-host.exe").c_str(),
                              (x64 / "pelmora-host.exe").c_str(), FALSE));
        if (scenario.provider) {
            ASSERT_TRUE(CopyFileA(X86Bin("gaverth.dll").c_str(), (x86 / "gaverth.dll").c_str(), FALSE));
            ASSERT_TRUE(CopyFileA(X86Bin("gaverth.dll").c_str(), (x64 / "gaverth.dll").c_str(), FALSE));
        }
        // Nothing is found in the current folder either.
        char previous[MAX_PATH];
        GetCurrentDirectoryA(MAX_PATH, previous);
        SetCurrentDirectoryA(x64.path().c_str());

        const std::string trace32 = x86 / "trace.log", trace64 = x64 / "trace.log";
        std::string output;
        {
            ScopedVariable tracing("PELMORA_TRACE", trace32.c_str());
            EXPECT_EQ(RunChild(x86 / "trace_sequence32.exe", scenario.steps, &output), 0) << output;
        }
        output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());
        unsigned long thread32 = 0;
        std::sscanf(output.c_str(), "tid=%lu", &thread32);

        // The same steps here, on a thread of their own.
        DWORD thread64 = 0;
        std::string statuses64;
        {
            ScopedVariable tracing("PELMORA_TRACE", trace64.c_str());
            Pelmora64 pelmora(x64 / "pelmora.dll");
            ASSERT_TRUE(pelmora.loaded());
            std::thread caller([&] {
                thread64 = GetCurrentThreadId();
                std::istringstream steps(scenario.steps);
                std::string step;
                while (steps >> step) {
                    int value;
                    if (step == "pharlap")
                        SetOsVariable("PharLap");
                    else if (step == "desktop")
                        SetOsVariable(nullptr);
                    else if (step == "init")
                        statuses64 += "init " + std::to_string(pelmora->Init()) + "\n";
                    else if (step == "uninit")
                        statuses64 += "uninit " + std::to_string(pelmora->Uninit()) + "\n";
                    else if (step == "read")
                        statuses64 += "read " + std::to_string(pelmora->ReadInteger(0, 0, &value)) + "\n";
                }
            });
            caller.join();
        }
        SetCurrentDirectoryA(previous);
        SetOsVariable("PharLap");
        EXPECT_EQ(output.substr(output.find('\n') + 1), statuses64);

        const TraceLines lines32 = ParseTrace(ReadFileBytes(trace32));
        const TraceLines lines64 = ParseTrace(TraceWith(trace64, "Pelmora_Uninit"));
        EXPECT_EQ(Joined(lines64.calls), Joined(lines32.calls));
        EXPECT_FALSE(lines32.calls.empty());
        for (unsigned long thread : lines32.threads)
            EXPECT_EQ(thread, thread32);
        for (unsigned long thread : lines64.threads)
            EXPECT_EQ(thread, thread64) << "a line names another thread than the caller";
    }
}

// The helper inherits no handle of the program: a pipe made inheritable
// before Init reaches its end once the program closes its write end, while
// the helper lives.
TEST_F(X64Helper, TheHelperInheritsNoHandleOfTheProgram)
{
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
    Pelmora64 pelmora;
    ASSERT_TRUE(pelmora.loaded());
    ASSERT_EQ(pelmora->Init(), StatusOk);
    ASSERT_EQ(HelpersOf(GetCurrentProcessId()).size(), 1u);
    CloseHandle(writeEnd);
    bool ended = false;
    for (int wait = 0; wait < 200 && !ended; ++wait) {
        DWORD available = 0;
        ended = !PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) &&
                GetLastError() == ERROR_BROKEN_PIPE;
        if (!ended)
            Sleep(10);
    }
    EXPECT_TRUE(ended) << "the pipe's write end lives on in the helper";
    EXPECT_EQ(HelpersOf(GetCurrentProcessId()).size(), 1u);
    CloseHandle(readEnd);
    EXPECT_EQ(pelmora->Uninit(), StatusOk);
}

// Uninit while 16 threads are inside 200 ms provider calls: the helper
// unloads the provider only once none is inside it (the tests' provider
// writes at its unloading how many calls were inside).
TEST_F(X64Helper, TheHelperUnloadsTheProviderOnlyOnceNoCallIsInside)
{
    HelperFolder folder("pelmora-x64-unload", ProgramFolder() + "pelmora-host.exe");
    folder.Add(X86Bin("fakes\\gaverth.dll"), "gaverth.dll");
    const std::string record = folder / "unloaded.txt";
    ScopedVariable recording("FAKE_PROVIDER_RECORD", record.c_str());
    ScopedVariable delay("FAKE_PROVIDER_DELAY_MS", "200");
    Pelmora64 pelmora(folder.dll());
    ASSERT_TRUE(pelmora.loaded());
    ASSERT_EQ(pelmora->Init(), StatusOk);
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 16; ++t)
        callers.emplace_back([&] {
            int value;
            const int status = pelmora->ReadInteger(0, 0, &value);
            if (status != 0 && status != StatusLoadLibraryFailed)
                ++wrong;
        });
    Sleep(60);
    EXPECT_EQ(pelmora->Uninit(), StatusOk);
    for (std::thread &caller : callers)
        caller.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(ReadFileBytes(record), "inside=0\n");
}

}  // namespace
