// pelmora record: the watch list's values sampled at fixed times, as CSV.
#include <cmath>
#include <memory>
#include <optional>

#include "access.h"
#include "cli.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "file.h"
#include "output.h"
#include "serve/sampling.h"

namespace pelmora::tool {

namespace {

const char kRecordDetails[] =
    "Reads every value of LIST at each interval and writes a CSV row (RFC 4180, CR LF line "
    "ends): the UTC time of the sample (2026-05-04T11:02:07.250Z) and the values as read prints "
    "them, under a header of the labels. Samples are due at the start plus whole intervals, "
    "so the times do not drift; a sample whose interval passed before it could be taken is "
    "skipped and noted on stderr. A failed read leaves its field empty and its status goes to "
    "stderr, once each time it changes. Every row is written out whole before the next is "
    "taken; Ctrl+C ends the record after the row in hand.\n\n"
    "LIST is a text file with one value a line, LABEL DEVICE OFFSET TYPE separated by blanks, "
    "and # starting a comment: temperature daq0 0x10 float. LABEL is a letter or _ followed "
    "by letters, digits and _, unique in the list.\n\n"
    "TIME is a number with ms, s, m or h (s when none is given): 250ms, 1.5, 2m.";

struct RecordOptions {
    std::string list;
    std::string interval = "1s";
    std::string duration;
    std::string count;
    std::string output;
};

void Note(const std::string &text) { PrintError("record: " + text); }

void RunRecord(const RecordOptions &options)
{
    const std::vector<WatchEntry> entries = LoadWatchList(options.list);
    const std::uint64_t interval = ParseDuration(options.interval, 60 * 60 * 1000, "--interval");
    const std::uint64_t duration = ParseOptionalDuration(options.duration);
    const std::uint64_t count = options.count.empty() ? 0 : ParseCount(options.count, "--count");

    LibrarySession session;
    // Rows end in CR LF: a file gets them as they are, stdout through
    // Print, which writes every line end so.
    std::optional<File> out;
    if (!options.output.empty() && options.output != "-")
        out.emplace(File::Create(options.output));
    auto writeRow = [&](const std::string &row) {
        if (out)
            out->Write(row.data(), row.size());
        else
            Print(row.substr(0, row.size() - 2) + "\n");
    };

    std::string header = "time";
    for (const WatchEntry &entry : entries)
        header += "," + CsvField(entry.unit.empty() ? entry.label
                                                    : entry.label + " (" + entry.unit + ")");
    writeRow(header + "\r\n");

    const UntilStopped running(0);
    std::vector<int> lastStatus(entries.size(), 0);
    const double start = SteadyMilliseconds();
    std::uint64_t rows = 0;
    for (std::uint64_t slot = 0;;) {
        const double due = start + double(slot) * double(interval);
        if (duration != 0 && due - start >= double(duration))
            break;
        const double wait = due - SteadyMilliseconds();
        if (!running.Wait(wait > 0 ? static_cast<std::uint64_t>(std::ceil(wait)) : 0))
            break;

        std::string row = CsvField(UtcNow());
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
        // was taken are skipped, and said so, rather than shifting the rest.
        const double now = SteadyMilliseconds();
        std::uint64_t next = slot + 1;
        if (now > start + double(next) * double(interval)) {
            const std::uint64_t reached = static_cast<std::uint64_t>((now - start) / double(interval));
            const std::uint64_t skipped = reached - slot;
            Note("skipped " + std::to_string(skipped) + (skipped == 1 ? " sample" : " samples") +
                 " due from " + std::to_string((slot + 1) * interval) +
                 " ms after the start on: reading the list took longer than the interval");
            next = reached + 1;
        }
        slot = next;
    }
    if (out)
        out->Close();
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
    command->add_option("-i,--interval", options->interval, "Time between samples (default 1s)")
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
