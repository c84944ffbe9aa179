// pelmora record: the watch list's values sampled at fixed times, as CSV.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

#include "access.h"
#include "cli.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "file.h"
#include "output.h"
#include "serve/sampling.h"
#include "serve/timing.h"

namespace pelmora::tool {

namespace {

const char kRecordDetails[] =
    "Reads every value of LIST at each interval and writes a CSV row (RFC 4180, CR LF line "
    "ends): the UTC time of the sample (2026-05-04T11:02:07.250Z, or to the microsecond, "
    "2026-05-04T11:02:07.250125Z, when the interval is not a whole number of milliseconds) and "
    "the values as read prints them, under a header of the labels (with the unit when the list gives one: "
    "\"flow (bar)\"). Samples are due at the start plus whole intervals, so the times do not "
    "drift; a sample whose interval passed before it could be taken is skipped and noted on "
    "stderr. To be on time it sleeps until 2 ms before a sample and spins the rest: an "
    "--interval under 2ms keeps one processor core busy. At the end stderr gives the timing: "
    "samples, skipped slots and the lateness p50 and p99 (each within 1 us below 1 ms, and within "
    "1% above it, from counts that stay the same size however long the run) and max. A failed read leaves its field "
    "empty and its status goes to stderr, once each time it changes. Every row is written out whole before the next is "
    "taken; Ctrl+C ends the record after the row in hand.\n\n"
    "LIST is a text file with one value a line, LABEL DEVICE OFFSET TYPE [UNIT] separated by "
    "blanks, and # starting a comment: temperature daq0 0x10 float degC. LABEL is a letter or "
    "_ followed by letters, digits and _, unique in the list and not time; UNIT is 1 to 16 "
    "printable ASCII characters without quotes.\n\n"
    "TIME is a number with us, ms, s, m or h (s when none is given): 500us, 250ms, 1.5, 2m; "
    "the --interval is at least 100us.";

struct RecordOptions {
    std::string list;
    std::string interval = "1s";
    std::string duration;
    std::string count;
    std::string output;
};

void Note(const std::string &text) { PrintError("record: " + text); }

// The time between waking and the slot: slept through above it, spun
// through below it, since a sleep under Wine and Windows wakes up to a
// millisecond or more late.
constexpr double kSpinMilliseconds = 2.0;

// Waits until 'due' (SteadyMilliseconds): false once it is time to stop.
// Ctrl+C and the duration are looked at every millisecond, across slots
// too: at an interval of a millisecond or less the wait before a slot is
// shorter than that, and would never look. 'checked' is when they were
// last looked at.
bool WaitUntil(const UntilStopped &running, double due, double *checked)
{
    const double sleep = due - SteadyMilliseconds() - kSpinMilliseconds;
    if (sleep >= 1.0) {
        if (!running.Wait(static_cast<std::uint64_t>(sleep)))
            return false;
        *checked = SteadyMilliseconds();
    }
    for (;;) {
        const double now = SteadyMilliseconds();
        if (now - *checked >= 1.0) {
            if (!running.Wait(0))
                return false;
            *checked = now;
        }
        if (now >= due)
            return true;
        YieldProcessor();
    }
}

// Now in UTC to the microsecond, 2026-05-04T11:02:07.250125Z, from the
// system's precise clock where it has one (Windows 8 and later).
std::string UtcNowMicroseconds()
{
    using Precise = void(WINAPI *)(LPFILETIME);
    static const auto precise = reinterpret_cast<Precise>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
    FILETIME now;
    if (precise != nullptr)
        precise(&now);
    else
        GetSystemTimeAsFileTime(&now);
    SYSTEMTIME t;
    FileTimeToSystemTime(&now, &t);
    const unsigned long long ticks =
        (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    const unsigned microseconds = static_cast<unsigned>((ticks / 10) % 1000000);
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%06uZ", unsigned(t.wYear),
                  unsigned(t.wMonth), unsigned(t.wDay), unsigned(t.wHour), unsigned(t.wMinute),
                  unsigned(t.wSecond), microseconds);
    return text;
}

std::string Milliseconds(double ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", ms);
    return text;
}

void RunRecord(const RecordOptions &options)
{
    const std::vector<WatchEntry> entries = LoadWatchList(options.list);
    const std::uint64_t intervalUs =
        ParseDurationMicroseconds(options.interval, 60ull * 60 * 1000 * 1000, "--interval");
    if (intervalUs < 100)
        throw BadInput("--interval \"" + options.interval + "\" is shorter than 100us");
    const std::uint64_t duration = ParseOptionalDuration(options.duration);
    // The slots within the duration (0: no end): k x interval < duration.
    const std::uint64_t slots =
        duration == 0 ? 0 : (duration * 1000 + intervalUs - 1) / intervalUs;
    const std::uint64_t count = options.count.empty() ? 0 : ParseCount(options.count, "--count");

    LibrarySession session;
    // Rows end in CR LF: a file gets them as they are, stdout through
    // Print, which writes every line end so. A row that cannot be written
    // whole (a full disk) is taken off the file again, so that the file
    // holds whole rows only.
    std::optional<File> out;
    if (!options.output.empty() && options.output != "-")
        out.emplace(File::Create(options.output));
    std::uint64_t whole = 0;
    auto writeRow = [&](const std::string &row) {
        if (!out) {
            Print(row.substr(0, row.size() - 2) + "\n");
            return;
        }
        try {
            out->Write(row.data(), row.size());
            whole += row.size();
        } catch (const Failure &) {
            out->Cut(whole);
            throw;
        }
    };

    std::string header = "time";
    for (const WatchEntry &entry : entries)
        header += "," + CsvField(entry.unit.empty() ? entry.label
                                                    : entry.label + " (" + entry.unit + ")");
    writeRow(header + "\r\n");

    // The list read once before the clock starts: the first calls (the
    // provider's first look at each device, the pages it touches first) are
    // slow, and would make the first sample miss the second slot.
    for (const WatchEntry &entry : entries)
        ReadEntry(entry);

    const UntilStopped running(0);
    std::vector<int> lastStatus(entries.size(), 0);
    // The time column to the microsecond where the interval has a part of
    // a millisecond, so that rows less than a millisecond apart differ.
    const bool microseconds = intervalUs % 1000 != 0;
    LatenessHistogram lateness;
    std::uint64_t skippedTotal = 0;
    const double start = SteadyMilliseconds();
    double checked = start;
    std::uint64_t rows = 0;
    for (std::uint64_t slot = 0;;) {
        // Slots are due at the start plus whole intervals; the duration's
        // end is not one of them.
        const double due = start + double(slot * intervalUs) / 1000.0;
        if (slots != 0 && slot >= slots)
            break;
        if (!WaitUntil(running, due, &checked))
            break;
        lateness.Add(SteadyMilliseconds() - due);

        std::string row = CsvField(microseconds ? UtcNowMicroseconds() : UtcNow());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Sample sample = ReadEntry(entries[i]);
            row += ",";
            if (sample.status == 0)
                row += CsvField(FormatValue(sample.value));
            if (sample.status != lastStatus[i]) {
                Note(entries[i].label + ": " +
                     (sample.status == 0 ? std::string("read again") : sample.failure));
                lastStatus[i] = sample.status;
            }
        }
        writeRow(row + "\r\n");
        if (++rows == count)
            break;

        // The next slot still ahead; the ones that passed while this sample
        // was taken are skipped, and said so, rather than taken late.
        const double now = SteadyMilliseconds();
        std::uint64_t next = slot + 1;
        if (now > start + double(next * intervalUs) / 1000.0) {
            const std::uint64_t reached =
                static_cast<std::uint64_t>((now - start) * 1000.0) / intervalUs;
            // Those past the duration's end were never due.
            const std::uint64_t last = slots != 0 ? std::min(reached, slots - 1) : reached;
            const std::uint64_t skipped = last > slot ? last - slot : 0;
            if (skipped > 0)
                Note("skipped " + std::to_string(skipped) +
                     (skipped == 1 ? " sample" : " samples") + " due from " +
                     Milliseconds(double((slot + 1) * intervalUs) / 1000.0) +
                     " after the start on: reading the list took longer than the interval");
            skippedTotal += skipped;
            next = reached + 1;
        }
        slot = next;
    }
    if (out)
        out->Close();

    // How the timing went: the slots taken and skipped, and how late each
    // sample began after its slot.
    Note("timing: " + std::to_string(rows) + (rows == 1 ? " sample, " : " samples, ") +
         std::to_string(skippedTotal) + " skipped, lateness p50 " +
         Milliseconds(lateness.Percentile(0.5)) + ", p99 " + Milliseconds(lateness.Percentile(0.99)) +
         ", max " + Milliseconds(lateness.Max()));
}

}  // namespace

void SetupRecord(CommandLine &line)
{
    auto options = std::make_shared<RecordOptions>();
    CLI::App *command = line.Add(
        line.Root(), "record", "Sample a watch list's values at fixed intervals into CSV.",
        "pelmora record [--interval TIME] [--duration TIME | --count N] [--output FILE] LIST",
        kRecordDetails);
    command->add_option("LIST", options->list, "Watch list file")->required();
    command->add_option("-i,--interval", options->interval,
                        "Time between samples (default 1s, at least 100us)")
        ->type_name("TIME");
    CLI::Option *duration =
        command->add_option("-d,--duration", options->duration, "Stop after this long")
            ->type_name("TIME");
    command->add_option("-n,--count", options->count, "Stop after N samples")
        ->type_name("N")
        ->excludes(duration);
    command->add_option("-o,--output", options->output, "CSV file to create (default stdout)")
        ->type_name("FILE");
    command->callback([options] { RunRecord(*options); });
}

}  // namespace pelmora::tool
