// pelmora trace [--follow [--duration TIME]] FILE
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "access.h"
#include "cli.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "output.h"
#include "trace_summary.h"

namespace pelmora::tool {

namespace {

struct TraceOptions {
    std::string file;
    bool follow = false;   // then print new lines as they come
    std::string duration;  // with follow: stop after this long; empty: until Ctrl+C
};

std::string Summary(const TraceSummary &summary)
{
    std::string out = "lines: " + std::to_string(summary.lines);
    if (summary.notUnderstood > 0)
        out += " (" + std::to_string(summary.notUnderstood) + " not trace lines)";
    out += "\nfirst: " + (summary.first.empty() ? "-" : summary.first) +
           "\nlast: " + (summary.last.empty() ? "-" : summary.last) + "\ncalls:\n";
    char row[160];
    for (const auto &[function, count] : summary.calls) {
        std::snprintf(row, sizeof row, "  %-52s %ld\n", function.c_str(), count);
        out += row;
    }
    out += "failures:\n";
    for (const auto &[status, count] : summary.failures) {
        std::snprintf(row, sizeof row, "  %-6d %8ld  ", status, count);
        out += row + StatusMessage(status) + "\n";
    }
    return out;
}

void RunTrace(const TraceOptions &options)
{
    const std::uint64_t duration = ParseOptionalDuration(options.duration);
    if (!options.duration.empty() && !options.follow)
        throw BadInput("--duration needs --follow");

    // Shared for writing too: the library may be appending to it right now.
    HANDLE handle = CreateFileA(options.file.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw Failure("cannot open " + options.file + ": " + LastSystemError());
    std::unique_ptr<void, decltype(&CloseHandle)> closer(handle, CloseHandle);

    // Whole lines only: a line still being written waits for its end.
    std::string pending;
    auto readLines = [&](auto &&onLine) {
        char buffer[65536];
        DWORD got = 0;
        while (::ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            pending.append(buffer, got);
            std::size_t start = 0;
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
                 start = end + 1)
                onLine(std::string_view(pending).substr(start, end + 1 - start));
            pending.erase(0, start);
        }
    };

    TraceSummary summary;
    readLines([&](std::string_view line) { AddTraceLine(summary, line); });
    Print(Summary(summary));
    if (!options.follow)
        return;

    const UntilStopped running(duration);
    Print("new lines:\n");
    for (;;) {
        readLines([&](std::string_view line) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.remove_suffix(1);
            Print(std::string(line) + "\n");
        });
        if (!running.Wait(200))
            break;
    }
}

}  // namespace

void SetupTrace(CommandLine &line)
{
    auto options = std::make_shared<TraceOptions>();
    CLI::App *trace = line.Add(
        line.Root(), "trace", "Summarise a call trace that pelmora.dll wrote.",
        "pelmora trace [--follow [--duration TIME]] FILE",
        "A program traces its calls when PELMORA_TRACE names a file as it calls Pelmora_Init. "
        "Prints how many lines the trace holds, its first and last time, the calls per "
        "function and the failures per status with their messages. With --follow it then "
        "prints each new line as the program appends it, until Ctrl+C or the duration.\n\n"
        "TIME is a number with ms, s, m or h (s when none is given).");
    trace->add_option("FILE", options->file, "The trace file")->required();
    trace->add_flag("-f,--follow", options->follow, "Then print new lines as they come");
    trace->add_option("-d,--duration", options->duration, "With --follow: stop after this long")
        ->type_name("TIME");
    trace->callback([options] { RunTrace(*options); });
}

}  // namespace pelmora::tool
