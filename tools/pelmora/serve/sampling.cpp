/*
 * Loads a watch list with its devices resolved up front, so that ReadEntry can use the entries as
 * they are, and supplies the clocks for timing samples.
 */
#include "sampling.h"

#include <windows.h>

#include "access.h"
#include "file.h"

namespace pelmora::tool {

std::vector<WatchEntry> LoadWatchList(const std::string &path)
{
    File file = File::OpenForReading(path);
    std::string text;
    char block[65536];
    // One byte past the limit is enough for ParseWatchList to refuse it.
    for (std::size_t got; text.size() <= kWatchListMaxBytes &&
                          (got = file.Read(block, sizeof block)) > 0;)
        text.append(block, got);
    std::vector<WatchEntry> entries = ParseWatchList(text, path);
    for (WatchEntry &entry : entries) {
        try {
            entry.device = DeviceArgument(entry.deviceText);
        } catch (const BadInput &bad) {
            // DeviceArgument gets only the device text, so the path and line are added here. The
            // first bad device ends the loading.
            throw BadInput(path + ", line " + std::to_string(entry.line) + ": " + bad.what());
        }
    }
    return entries;
}

Sample ReadEntry(const WatchEntry &entry)
{
    Sample sample;
    try {
        sample.value = ReadValue(entry.device, entry.type, entry.offset);
    } catch (const LibraryError &error) {
        // A failed read becomes data, so one bad entry does not stop a pass over the list; other
        // exceptions still leave.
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

double SteadyMilliseconds()
{
    // The frequency is fixed while the system runs, so it is queried once.
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return double(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Converting before multiplying avoids overflowing the 64-bit count.
    return double(now.QuadPart) * 1000.0 / frequency;
}

}  // namespace pelmora::tool
