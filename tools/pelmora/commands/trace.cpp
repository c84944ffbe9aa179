// pelmora trace [--follow [--duration TIME]] FILE
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "access.h"
#include "cli.h"
#include "code_page.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "file.h"
#include "output.h"
#include "trace_file.h"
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
    std::string notes;
    if (summary.notUnderstood > 0)
        notes = std::to_string(summary.notUnderstood) + " not trace lines";
    if (summary.lastPartial)
        notes += (notes.empty() ? "" : "; ") + std::string("the last is partial: it has no line end");
    std::string out = "lines: " + std::to_string(summary.lines);
    if (!notes.empty())
        out += " (" + notes + ")";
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

void AddLine(TraceSummary &summary, std::string_view line, bool cut)
{
    if (!cut) {
        AddTraceLine(summary, line);
        return;
    }
    ++summary.lines;
    ++summary.notUnderstood;
}

// A line as --follow prints it: without its line end, and marked when it
// was cut.
std::string Shown(std::string_view line, bool cut)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return std::string(line) +
           (cut ? " [cut at " + std::to_string(TraceLineSplitter::kMaxLine) + " bytes]" : "") +
           "\n";
}

void RunTrace(const TraceOptions &options)
{
    const std::uint64_t duration = ParseOptionalDuration(options.duration);
    if (!options.duration.empty() && !options.follow)
        throw BadInput("--duration needs --follow");
    if (options.file.empty())
        throw BadInput("FILE is empty");

    // Lines that processes which are gone left in their rings are written to
    // the file first. The library names its trace in the active code page: a
    // name that has no spelling there was never traced to.
    std::string ansiName;
    if (ToActiveCodePage(options.file, &ansiName))
        FlushLeftTraceLines(ansiName.c_str());
    File file = File::OpenForReading(options.file);
    TraceLineSplitter lines;
    // To the end of the file, or to its first zero byte. The library writes
    // whole lines only, but an older build of it grew the file ahead of its
    // lines in zero bytes and filled them in place, so the next read starts
    // at them again; a run of zero bytes with text after it is where such a
    // process died before it wrote its line, or a line a moment from being
    // written: it is passed when passZeros says so.
    auto skipZeros = [&] {
        static char block[65536];
        const std::uint64_t at = file.Position();
        std::uint64_t skipped = 0;
        for (std::size_t got; (got = file.Read(block, sizeof block)) > 0;) {
            std::size_t i = 0;
            while (i < got && block[i] == '\0')
                ++i;
            skipped += i;
            if (i < got) {
                file.Seek(at + skipped);
                return true;
            }
        }
        file.Seek(at);
        return false;
    };
    auto readAll = [&](auto &&onLine, bool passZeros) {
        static char buffer[65536];
        for (std::size_t got; (got = file.Read(buffer, sizeof buffer)) > 0;) {
            const char *zero = static_cast<const char *>(std::memchr(buffer, '\0', got));
            const std::size_t taken = zero != nullptr ? static_cast<std::size_t>(zero - buffer) : got;
            lines.Add(std::string_view(buffer, taken), onLine);
            if (taken == got)
                continue;
            file.Seek(file.Position() - (got - taken));
            if (!passZeros || !skipZeros())
                break;
        }
    };

    TraceSummary summary;
    readAll([&](std::string_view line, bool cut) { AddLine(summary, line, cut); }, true);
    // Without --follow the file is read to its end, and a last line without
    // its line end counts; with it, that line may still be being written.
    if (!options.follow && lines.HasPending()) {
        AddLine(summary, lines.Pending(), lines.PendingCut());
        summary.lastPartial = true;
    }
    Print(Summary(summary));
    if (!options.follow)
        return;

    const UntilStopped running(duration);
    int stuck = 0;  // rounds that read nothing
    unsigned rounds = 0;
    Print("new lines:\n");
    for (;;) {
        // A file cut shorter than what was read was started anew: read it
        // from its start.
        if (file.Size() < file.Position()) {
            file.Rewind();
            lines.Clear();
            Print("(the file was cut short; reading it again from its start)\n");
        }
        // Every second, the lines of a process that died meanwhile.
        if (rounds++ % 5 == 4 && !ansiName.empty())
            FlushLeftTraceLines(ansiName.c_str());
        // Zero bytes that stay for two seconds with text after them are
        // passed: no process is going to write there.
        const std::uint64_t before = file.Position();
        readAll([&](std::string_view line, bool cut) { Print(Shown(line, cut)); }, stuck >= 10);
        stuck = file.Position() == before ? stuck + 1 : 0;
        if (!running.Wait(200))
            break;
    }
    if (lines.HasPending())
        Print("partial line: " + Shown(lines.Pending(), lines.PendingCut()));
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
        "prints each new line as the program appends it, until Ctrl+C or the duration; a file "
        "cut short meanwhile is read again from its start.\n\n"
        "TIME is a number with ms, s, m or h (s when none is given).");
    trace->add_option("FILE", options->file, "The trace file")->required();
    trace->add_flag("-f,--follow", options->follow, "Then print new lines as they come");
    trace->add_option("-d,--duration", options->duration, "With --follow: stop after this long")
        ->type_name("TIME");
    trace->callback([options] { RunTrace(*options); });
}

}  // namespace pelmora::tool
