// pelmora watch [--interval TIME] [--count N] [--duration TIME] TYPE DEVICE OFFSET
#include <windows.h>

#include <cstdio>
#include <memory>

#include "access.h"
#include "cli.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "output.h"

namespace pelmora::tool {

namespace {

// Polls one value in a device's memory and prints a timestamped line for the first read and for
// each later one that differs from the last printed. SetupWatch binds the command line to a
// WatchOptions that it shares with the callback. RunWatch turns those strings into typed values
// before it starts a library session, then loops over read, compare, print and wait. The loop ends
// at the line limit or when the wait reports a stop.
struct WatchOptions {
    std::string type, device, offset;
    std::string interval = "100ms";  // time between two reads
    std::string count;               // stop after this many lines; empty: no limit
    std::string duration;            // stop after this long; empty: no limit
};

// The local time to the millisecond, with its offset from UTC:
// 2026-05-04T13:02:07.250+02:00.
std::string Timestamp()
{
    FILETIME utc, local;
    GetSystemTimeAsFileTime(&utc);
    FileTimeToLocalFileTime(&utc, &local);
    SYSTEMTIME time;
    FileTimeToSystemTime(&local, &time);
    auto ticks = [](const FILETIME &t) {
        return static_cast<long long>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                      t.dwLowDateTime);
    };
    // A FILETIME counts 100 ns ticks, 600,000,000 to the minute. Local time two hours ahead of UTC
    // differs by 72,000,000,000 ticks, which gives 120 minutes and prints as +02:00.
    long long minutes = (ticks(local) - ticks(utc)) / (10000000LL * 60);
    char sign = minutes < 0 ? '-' : '+';
    // The sign is kept apart because / and % on a negative number would each yield a minus. An
    // offset of -210 becomes '-' and 210, then 3 and 30: -03:30.
    if (minutes < 0)
        minutes = -minutes;
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03u%c%02lld:%02lld",
                  time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond,
                  time.wMilliseconds, sign, minutes / 60, minutes % 60);
    return text;
}

void RunWatch(const WatchOptions &options)
{
    const ValueType type = ParseType(options.type);
    const Device device = DeviceArgument(options.device);
    const std::uint32_t offset = ParseOffset(options.offset);
    const std::uint64_t interval = ParseDuration(options.interval, 60 * 60 * 1000, "--interval");
    const std::uint64_t count = options.count.empty() ? 0 : ParseCount(options.count, "--count");
    const std::uint64_t duration = ParseOptionalDuration(options.duration);

    LibrarySession session;
    const UntilStopped running(duration);
    Value last;
    std::uint64_t printed = 0;
    for (;;) {
        const Value value = ReadValue(device, type, offset);
        // On the first pass last holds nothing that was read, so printed == 0 forces a line.
        if (printed == 0 || !SameBytes(value, last)) {
            Print(Timestamp() + " " + FormatValue(value) + "\n");
            last = value;
            // Without a limit count is 0, which printed, already raised to 1 or more, does not
            // match. Leaving here skips the wait after the final line.
            if (++printed == count)
                break;
        }
        // The wait follows the read, so even a very short duration gets one value printed if the
        // read succeeds.
        if (!running.Wait(interval))
            break;
    }
}

}  // namespace

void SetupWatch(CommandLine &line)
{
    auto options = std::make_shared<WatchOptions>();
    CLI::App *watch = line.Add(
        line.Root(), "watch", "Print a value each time it changes, with the time.",
        "pelmora watch [--interval TIME] [--count N] [--duration TIME] TYPE DEVICE OFFSET",
        std::string("Reads the value at OFFSET every interval and prints it, at once and then "
                    "each time it changes, until Ctrl+C, N lines or the duration. A line is "
                    "the local time, a space and the value, as read prints it: "
                    "2026-05-04T13:02:07.250+02:00 42. A change undone within one interval "
                    "is not seen.\n\nTIME is a number with ms, s, m or h (s when none is "
                    "given): 250ms, 1.5, 2m.\n\n") +
            SyntaxHelp(kTypeSyntax | kOffsetSyntax));
    watch->add_option("TYPE", options->type, kTypeHelp)->required();
    watch->add_option("DEVICE", options->device, kDeviceHelp)->required();
    watch->add_option("OFFSET", options->offset, "Byte offset of the value")->required();
    watch->add_option("-i,--interval", options->interval, "Time between reads (default 100ms)")
        ->type_name("TIME");
    watch->add_option("-n,--count", options->count, "Stop after N lines")->type_name("N");
    watch->add_option("-d,--duration", options->duration, "Stop after this long")
        ->type_name("TIME");
    watch->callback([options] { RunWatch(*options); });
}

}  // namespace pelmora::tool
