#include "sampling.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "access.h"
#include "system_message.h"

namespace pelmora::tool {

namespace {

HANDLE g_stop = nullptr;

BOOL WINAPI OnConsoleControl(DWORD)
{
    SetEvent(g_stop);
    return TRUE;
}

}  // namespace

std::vector<WatchEntry> LoadWatchList(const std::string &file)
{
    struct Closer {
        void operator()(std::FILE *f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> in(std::fopen(file.c_str(), "rb"));
    if (!in)
        throw Failure("cannot open " + file + ": " + std::strerror(errno));
    std::string text;
    char block[65536];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, in.get())) > 0) {
        text.append(block, got);
        if (text.size() > kWatchListMaxBytes)
            break;  // ParseWatchList refuses it by its size
    }
    if (std::ferror(in.get()))
        throw Failure("cannot read " + file + ": " + std::strerror(errno));
    return ParseWatchList(text, file);
}

Sample ReadEntry(const WatchEntry &entry)
{
    Sample sample;
    try {
        sample.value = ReadValue(entry.device, entry.type, entry.offset);
    } catch (const LibraryError &error) {
        sample.status = error.status();
        sample.failure = error.what();
    }
    return sample;
}

std::string UtcNow()
{
    SYSTEMTIME t;
    GetSystemTime(&t);
    return FormatUtcTime({t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
                          t.wMilliseconds});
}

StopSignal::StopSignal()
{
    g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (g_stop == nullptr)
        throw Failure("cannot create an event: " + SystemError(GetLastError()));
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

StopSignal::~StopSignal()
{
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    CloseHandle(g_stop);
    g_stop = nullptr;
}

bool StopSignal::WaitFor(std::uint64_t milliseconds) const
{
    const DWORD wait = milliseconds >= INFINITE ? INFINITE - 1 : DWORD(milliseconds);
    return WaitForSingleObject(g_stop, wait) == WAIT_OBJECT_0;
}

void StopSignal::Stop() const { SetEvent(g_stop); }

double SteadyMilliseconds()
{
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return double(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return double(now.QuadPart) * 1000.0 / frequency;
}

}  // namespace pelmora::tool
