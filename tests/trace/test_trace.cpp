// The call trace: with PELMORA_TRACE naming a file, every access call and
// every Pelmora_Init and Pelmora_Uninit appends one line; without it the
// provider table holds the provider's own entry points and no file appears.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "locate/search_fixture.h"
#include "pelmora.h"
#include "provider_table.h"
#include "support/standin_client.h"
#include "support/wine_env.h"

namespace {

// One line of the trace: its time, thread and function, and its key=value
// fields, quoted values unescaped.
struct TraceLine {
    std::string time;
    std::string function;
    std::map<std::string, std::string> fields;
    std::vector<std::string> flags;  // words without a value
    bool whole = false;              // ended in CR LF and parsed to the end
};

TraceLine Parse(const std::string &text)
{
    TraceLine line;
    size_t i = 0;
    auto word = [&] {
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\r')
            ++i;
        std::string w = text.substr(start, i - start);
        if (i < text.size() && text[i] == ' ')
            ++i;
        return w;
    };
    line.time = word();
    std::string tid = word();
    line.function = word();
    if (tid.rfind("tid=", 0) != 0)
        return line;
    line.fields["tid"] = tid.substr(4);
    while (i < text.size() && text[i] != '\r') {
        size_t eq = text.find('=', i);
        size_t space = text.find(' ', i);
        if (eq == std::string::npos || (space != std::string::npos && space < eq)) {
            line.flags.push_back(word());
            continue;
        }
        std::string key = text.substr(i, eq - i);
        i = eq + 1;
        std::string value;
        if (i < text.size() && text[i] == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size()) {
                    ++i;
                    if (text[i] == 'x' && i + 2 < text.size()) {
                        value += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                        i += 2;
                        continue;
                    }
                }
                value += text[i];
            }
            ++i;  // the closing quote
            if (i < text.size() && text[i] == ' ')
                ++i;
        } else {
            value = word();
        }
        line.fields[key] = value;
    }
    line.whole = text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0 &&
                 i == text.size() - 2;
    return line;
}

std::vector<TraceLine> ReadTrace(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream all;
    all << file.rdbuf();
    std::vector<TraceLine> lines;
    std::string text = all.str();
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(Parse(text.substr(start, end - start)));
        start = end;
    }
    return lines;
}

std::string TempFile(const char *name)
{
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    std::string path = std::string(folder) + name;
    DeleteFileA(path.c_str());
    return path;
}

bool FileExists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

class Trace : public testing::Test {
protected:
    void SetUp() override
    {
        Pelmora_Uninit();
        SetOsVariable("PharLap");
        path_ = TempFile("pelmora-trace-test.log");
    }
    void TearDown() override
    {
        Pelmora_Uninit();
        SetEnvironmentVariableA("PELMORA_TRACE", nullptr);
        SetOsVariable(nullptr);
        DeleteFileA(path_.c_str());
    }
    void TraceTo(const std::string &path) { SetEnvironmentVariableA("PELMORA_TRACE", path.c_str()); }
    std::string path_;
};

TEST_F(Trace, EveryCallIsOneLineWithItsFields)
{
    TraceTo(path_);
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    const struct {
        const char *function;
        int status;
        std::map<std::string, std::string> fields;
        int (*call)();
    } cases[] = {
        {"Pelmora_WriteInteger", 0, {{"device", "1"}, {"offset", "16"}, {"value", "-42"}},
         [] { return Pelmora_WriteInteger(1, 16, -42); }},
        {"Pelmora_ReadInteger", 0, {{"device", "1"}, {"offset", "16"}, {"value", "-42"}},
         [] { int v; return Pelmora_ReadInteger(1, 16, &v); }},
        {"Pelmora_WriteShort", 0, {{"device", "2"}, {"offset", "4"}, {"value", "-300"}},
         [] { return Pelmora_WriteShort(2, 4, -300); }},
        {"Pelmora_ReadShort", 0, {{"device", "2"}, {"offset", "4"}, {"value", "-300"}},
         [] { short v; return Pelmora_ReadShort(2, 4, &v); }},
        {"Pelmora_WriteByte", 0, {{"device", "3"}, {"offset", "0"}, {"value", "-7"}},
         [] { return Pelmora_WriteByte(3, 0, static_cast<char>(-7)); }},
        {"Pelmora_ReadByte", 0, {{"device", "3"}, {"offset", "0"}, {"value", "-7"}},
         [] { char v; return Pelmora_ReadByte(3, 0, &v); }},
        {"Pelmora_WriteFloat", 0, {{"device", "0"}, {"offset", "8"}, {"value", "0.100000001"}},
         [] { return Pelmora_WriteFloat(0, 8, 0.1f); }},
        {"Pelmora_ReadFloat", 0, {{"device", "0"}, {"offset", "8"}, {"value", "0.100000001"}},
         [] { float v; return Pelmora_ReadFloat(0, 8, &v); }},
        {"Pelmora_WriteDouble", 0,
         {{"device", "0"}, {"offset", "24"}, {"value", "0.10000000000000001"}},
         [] { return Pelmora_WriteDouble(0, 24, 0.1); }},
        {"Pelmora_ReadDouble", 0,
         {{"device", "0"}, {"offset", "24"}, {"value", "0.10000000000000001"}},
         [] { double v; return Pelmora_ReadDouble(0, 24, &v); }},
        {"Pelmora_SharedMemorySize", 0, {{"device", "0"}, {"value", "4096"}},
         [] { unsigned int v; return Pelmora_SharedMemorySize(0, &v); }},
        // A failed read shows no value; the status is the library's.
        {"Pelmora_ReadInteger", -1005, {{"device", "-1"}, {"offset", "0"}},
         [] { int v; return Pelmora_ReadInteger(-1, 0, &v); }},
        {"Pelmora_ReadInteger", -1004, {{"device", "0"}, {"offset", "4294967295"}},
         [] { int v; return Pelmora_ReadInteger(0, 0xFFFFFFFFu, &v); }},
        {"Pelmora_WriteIntegerByName|Pelmora_WriteFloatByName", 0,
         {{"device", "daq1"}, {"offset", "32"}, {"value", "1065353216"}, {"float", "1"}},
         [] { return Pelmora_WriteFloatByName("daq1", 32, 1.0f); }},
        {"Pelmora_ReadIntegerByName|Pelmora_ReadFloatByName", 0,
         {{"device", "daq1"}, {"offset", "32"}, {"value", "1065353216"}, {"float", "1"}},
         [] { int v; return Pelmora_ReadIntegerByName("daq1", 32, &v); }},
        {"Pelmora_WriteShortByName", 0, {{"device", "daq2"}, {"offset", "2"}, {"value", "12"}},
         [] { return Pelmora_WriteShortByName("daq2", 2, 12); }},
        {"Pelmora_ReadShortByName", 0, {{"device", "daq2"}, {"offset", "2"}, {"value", "12"}},
         [] { short v; return Pelmora_ReadShortByName("daq2", 2, &v); }},
        {"Pelmora_WriteByteByName", 0, {{"device", "daq0"}, {"offset", "1"}, {"value", "65"}},
         [] { return Pelmora_WriteByteByName("daq0", 1, 'A'); }},
        {"Pelmora_ReadByteByName", 0, {{"device", "daq0"}, {"offset", "1"}, {"value", "65"}},
         [] { char v; return Pelmora_ReadByteByName("daq0", 1, &v); }},
        {"Pelmora_WriteDoubleByName", 0, {{"device", "daq0"}, {"offset", "40"}, {"value", "-2.5"}},
         [] { return Pelmora_WriteDoubleByName("daq0", 40, -2.5); }},
        {"Pelmora_ReadDoubleByName", 0, {{"device", "daq0"}, {"offset", "40"}, {"value", "-2.5"}},
         [] { double v; return Pelmora_ReadDoubleByName("daq0", 40, &v); }},
        {"Pelmora_SharedMemorySizeByName", 0, {{"device", "daq3"}, {"value", "4096"}},
         [] { unsigned int v; return Pelmora_SharedMemorySizeByName("daq3", &v); }},
        // An unknown name is shown escaped; a long one is cut.
        {"Pelmora_SharedMemorySizeByName", -1005, {{"device", "a \"b\"\t\xE9"}},
         [] { unsigned int v; return Pelmora_SharedMemorySizeByName("a \"b\"\t\xE9", &v); }},
        {"Pelmora_SharedMemorySizeByName", -1005, {{"device", std::string(64, 'n') + "..."}},
         [] {
             static const std::string name(100, 'n');
             unsigned int v;
             return Pelmora_SharedMemorySizeByName(name.c_str(), &v);
         }},
    };
    for (const auto &k : cases)
        EXPECT_EQ(k.call(), k.status) << k.function;
    // Null tests and unbound calls never reach the table: no line.
    EXPECT_EQ(Pelmora_ReadInteger(0, 0, nullptr), StatusInvalidParameter);
    ASSERT_EQ(Pelmora_Uninit(), StatusOk);
    int value;
    EXPECT_EQ(Pelmora_ReadInteger(0, 0, &value), StatusLoadLibraryFailed);

    std::vector<TraceLine> lines = ReadTrace(path_);
    ASSERT_EQ(lines.size(), std::size(cases) + 3);
    EXPECT_EQ(lines[0].function, "Pelmora_Init");
    EXPECT_EQ(lines[0].fields["status"], "0");
    EXPECT_EQ(lines[0].fields["setting"], "PharLap");
    EXPECT_EQ(lines[0].fields["os"], "PharLap");
    EXPECT_EQ(lines[0].fields["module"], StandinPath("complete"));
    EXPECT_EQ(lines[1].function, "Pelmora_Init");
    EXPECT_EQ(lines[1].flags, std::vector<std::string>{"already-bound"});
    const std::string thread = std::to_string(GetCurrentThreadId());
    for (size_t n = 0; n < std::size(cases); ++n) {
        const TraceLine &line = lines[n + 2];
        SCOPED_TRACE(cases[n].function);
        EXPECT_TRUE(line.whole);
        EXPECT_EQ(line.time.size(), 23u) << line.time;  // 2026-12-22T18:55:01.123
        EXPECT_EQ(line.function, cases[n].function);
        EXPECT_EQ(line.fields.at("tid"), thread);
        EXPECT_EQ(line.fields.at("status"), std::to_string(cases[n].status));
        std::map<std::string, std::string> fields = line.fields;
        fields.erase("tid");
        fields.erase("status");
        EXPECT_EQ(fields, cases[n].fields);
    }
    EXPECT_EQ(lines.back().function, "Pelmora_Uninit");
    EXPECT_TRUE(lines.back().whole);
}

TEST_F(Trace, ALineTooLongForItsBufferIsCutAndStillEndsItsLine)
{
    // 252 bytes that are each escaped to four: the Init line runs past its
    // buffer, and the Uninit line must still be a line of its own.
    const std::string os = "PharLap" + std::string(252, '\xE9');
    SetOsVariable(os.c_str());
    TraceTo(path_);
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    ASSERT_EQ(Pelmora_Uninit(), StatusOk);
    std::ifstream file(path_, std::ios::binary);
    std::stringstream all;
    all << file.rdbuf();
    const std::string text = all.str();
    // The cut may fall inside an escape, so the cut line is looked at as
    // text: its function and status come before the long value.
    const size_t cut = text.find("\r\n");
    EXPECT_EQ(cut, 1022u) << "the cut line fills its 1024 bytes";
    ASSERT_NE(cut, std::string::npos);
    EXPECT_NE(text.substr(0, cut).find(" Pelmora_Init status=0 setting=PharLap os=\"PharLap\\xE9"),
              std::string::npos);
    TraceLine uninit = Parse(text.substr(cut + 2));
    EXPECT_EQ(uninit.function, "Pelmora_Uninit");
    EXPECT_TRUE(uninit.whole);
}

TEST_F(Trace, OffLeavesNoFileAndTheProvidersOwnEntryPoints)
{
    const struct {
        const char *name;
        const char *value;  // of PELMORA_TRACE; nullptr: unset
    } cases[] = {{"unset", nullptr}, {"empty", ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetEnvironmentVariableA("PELMORA_TRACE", c.value);
        ASSERT_EQ(Pelmora_Init(), StatusOk);
        HMODULE provider = GetModuleHandleA("gaverth.dll");
        EXPECT_EQ(reinterpret_cast<void *>(pelmora::g_providerTable.entry.MMDPeekL),
                  reinterpret_cast<void *>(GetProcAddress(provider, "MMDPeekL")));
        EXPECT_EQ(reinterpret_cast<void *>(pelmora::g_providerTable.entry.PeekBlockByName),
                  reinterpret_cast<void *>(GetProcAddress(provider, "PeekBlockByName")));
        int value;
        EXPECT_EQ(Pelmora_ReadInteger(0, 0, &value), StatusOk);
        EXPECT_EQ(Pelmora_Uninit(), StatusOk);
    }
    EXPECT_FALSE(FileExists(path_));

    // On, the table holds the tracing entry points instead.
    TraceTo(path_);
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    EXPECT_NE(reinterpret_cast<void *>(pelmora::g_providerTable.entry.MMDPeekL),
              reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("gaverth.dll"), "MMDPeekL")));
}

TEST_F(Trace, AFileThatCannotBeOpenedChangesNoStatus)
{
    const std::string cases[] = {
        "C:\\no such folder\\trace.log",  // its folder does not exist
        TempFile(""),                     // a folder, not a file
    };
    for (const std::string &path : cases) {
        SCOPED_TRACE(path);
        TraceTo(path);
        ASSERT_EQ(Pelmora_Init(), StatusOk);
        int value;
        EXPECT_EQ(Pelmora_WriteInteger(1, 0, 5), StatusOk);
        EXPECT_EQ(Pelmora_ReadInteger(1, 0, &value), StatusOk);
        EXPECT_EQ(value, 5);
        EXPECT_EQ(Pelmora_ReadInteger(9, 0, &value), StatusDeviceNotFound);
        EXPECT_EQ(Pelmora_Uninit(), StatusOk);
    }
    EXPECT_FALSE(FileExists(cases[0]));
}

TEST_F(Trace, SixteenThreadsTracingAtOnceWriteOnlyWholeLines)
{
    TraceTo(path_);
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    constexpr int kThreads = 16;
    constexpr int kCalls = 500;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int n = 0; n < kCalls; ++n) {
                double value;
                if (Pelmora_WriteDoubleByName("daq1", 8 * t, t + n * 0.5) != 0 ||
                    Pelmora_ReadDouble(1, 8 * t, &value) != 0)
                    ++failures;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(Pelmora_Uninit(), StatusOk);

    std::vector<TraceLine> lines = ReadTrace(path_);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kCalls * 2 + 2));
    std::map<std::string, int> perThread;
    for (const TraceLine &line : lines) {
        ASSERT_TRUE(line.whole) << line.function;
        if (line.function == "Pelmora_WriteDoubleByName" || line.function == "Pelmora_ReadDouble") {
            EXPECT_EQ(line.fields.count("value"), 1u);
            EXPECT_EQ(line.fields.at("status"), "0");
            ++perThread[line.fields.at("tid")];
        }
    }
    EXPECT_EQ(perThread.size(), static_cast<size_t>(kThreads));
    for (const auto &entry : perThread)
        EXPECT_EQ(entry.second, kCalls * 2) << entry.first;
}

class TraceDesktop : public DesktopSearch {};

TEST_F(TraceDesktop, InitNamesTheInstallationUsedOrTheStatusAndItsMessage)
{
    const std::string path = TempFile("pelmora-trace-desktop.log");
    SetEnvironmentVariableA("PELMORA_TRACE", path.c_str());
    reg().AddRuntimeKey();
    reg().AddVersion("9.0", Absent("9.0"));
    reg().AddVersion("10.0.1", Folder("locate-high"));
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    ASSERT_EQ(Pelmora_Uninit(), StatusOk);
    Restart();
    SetEnvironmentVariableA("PELMORA_TRACE", path.c_str());
    EXPECT_EQ(Pelmora_Init(), StatusRuntimeNotRegistered);
    SetEnvironmentVariableA("PELMORA_TRACE", nullptr);

    std::vector<TraceLine> lines = ReadTrace(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].fields["status"], "0");
    EXPECT_EQ(lines[0].fields["setting"], "desktop");
    EXPECT_EQ(lines[0].fields["os"], "Windows_NT");
    EXPECT_EQ(lines[0].fields["installation"], "10.0.1");
    EXPECT_EQ(lines[0].fields["path"], Folder("locate-high") + "\\gaverth.dll");
    EXPECT_EQ(lines[1].function, "Pelmora_Uninit");
    EXPECT_EQ(lines[2].fields["status"], "-1000");
    EXPECT_EQ(lines[2].fields["message"], "Dravex RT can not be found in registry.");
    EXPECT_EQ(lines[2].fields.count("installation"), 0u);
    DeleteFileA(path.c_str());
}

}  // namespace
