// pelmora serve: a watch list's values over HTTP, for a browser, scripts
// and Prometheus.
#include <memory>

#include "access.h"
#include "cli.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "serve/sampling.h"
#include "serve/server.h"

namespace pelmora::tool {

namespace {

const char kServeDetails[] =
    "Prints its URL on the first line of standard output and its token on the second, and "
    "serves until Ctrl+C or the duration. One sampler reads the list every --interval "
    "(default 100ms, at least 10ms); what shows the list takes its samples:\n"
    "  /             a page with a panel per value (its own plot and scale, unit, minimum and "
    "maximum), larger plots of the values picked, a table filtered by label, a hex view of a "
    "device's bytes and, with --allow-write, a form to write a value\n"
    "  /api/values   the latest sample: a JSON array of objects with label, device, offset, "
    "type, unit, value (null for NaN and infinities), text (as read prints it) and status\n"
    "  /api/stream   Server-Sent Events: each sample as it is taken\n"
    "  /api/history?window=S[&labels=A,B]   the last S seconds (up to 3600) of the values\n"
    "  /api/read?device=D&offset=O&type=T   one value, read now\n"
    "  /api/bytes?device=D&offset=O&length=N   N bytes (at most 4096) as hexadecimal, read now\n"
    "  /api/write    POST, a JSON object with device, offset, type and value\n"
    "  /metrics      Prometheus text: pelmora_value per entry and "
    "pelmora_read_failures_total, the sampler's failed reads by status\n\n"
    "It listens on 127.0.0.1:8090 unless --listen says otherwise (an IPv6 address in brackets, "
    "such as [::1]:8090; [::] takes IPv4 clients too; port 0: any free port), and warns on "
    "stderr when that is beyond loopback. It answers only requests whose Host header is its "
    "own address (127.0.0.1 on 0.0.0.0, [::1] or 127.0.0.1 on [::]) or, on a loopback address "
    "or either of those, localhost, each with the port, or a NAME given with --host. Writes "
    "are refused unless --allow-write is given; then each write needs the token, sent in the "
    "X-Pelmora-Token header, as do reads of bytes that no entry of the list covers. Bad "
    "requests get 400 and a JSON error and make no call; a failed call gets 404 (no such "
    "device), 416 (past the device's end), 503 (no provider) or 502. Requests are limited to N "
    "a second for all clients together (default 200), bodies to 4096 bytes, headers to 64 "
    "lines, connections to 1000 (500 from one address; at the limit the one idle longest is "
    "closed) and streams to 100 (50 from one address; 503 beyond). When Pelmora_Init fails, the server serves that status and tries again every "
    "second.\n\n"
    "LIST is a text file with one value a line, LABEL DEVICE OFFSET TYPE [UNIT] separated by "
    "blanks, and # starting a comment, as record takes it.\n\n"
    "TIME is a number with ms, s, m or h (s when none is given): 250ms, 1.5, 2m.";

struct ServeOptions {
    std::string list;
    std::string listen = "127.0.0.1:8090";
    std::vector<std::string> hosts;
    bool allowWrite = false;
    std::string maxRate;
    std::string duration;
    std::string interval;
};

void RunServe(const ServeOptions &options)
{
    ServeSettings settings;
    settings.listen = ParseListenAddress(options.listen);
    for (const std::string &host : options.hosts) {
        if (host.empty() || host.find_first_of(" \t\r\n/\\@") != std::string::npos)
            throw BadInput("--host \"" + host + "\" is not a host name");
        settings.hostNames.push_back(host);
    }
    settings.allowWrite = options.allowWrite;
    if (!options.maxRate.empty()) {
        settings.maxRate = static_cast<unsigned>(ParseUnsigned(options.maxRate, 100000, "--max-rate"));
        if (settings.maxRate == 0)
            throw BadInput("--max-rate must be at least 1");
    }
    settings.duration = ParseOptionalDuration(options.duration);
    if (!options.interval.empty()) {
        settings.interval = ParseDuration(options.interval, 60 * 60 * 1000, "--interval");
        if (settings.interval < 10)
            throw BadInput("--interval must be at least 10ms");
    }
    const std::vector<WatchEntry> list = LoadWatchList(options.list);
    Serve(list, settings);
}

}  // namespace

void SetupServe(CommandLine &line)
{
    auto options = std::make_shared<ServeOptions>();
    CLI::App *command = line.Add(
        line.Root(), "serve",
        "Serve a watch list's values over HTTP: a live page, JSON and Prometheus metrics.",
        "pelmora serve [--listen ADDR:PORT] [--allow-write] [--host NAME]... [--max-rate N] "
        "[--interval TIME] [--duration TIME] LIST",
        kServeDetails);
    command->add_option("LIST", options->list, "Watch list file")->required();
    command->add_option("-l,--listen", options->listen, "Address and port (default 127.0.0.1:8090)")
        ->type_name("ADDR:PORT");
    command->add_flag("--allow-write", options->allowWrite, "Take writes that carry the token");
    command->add_option("--host", options->hosts, "Another Host header value to answer")
        ->type_name("NAME")
        ->allow_extra_args(false);
    command->add_option("--max-rate", options->maxRate, "Requests a second (default 200)")
        ->type_name("N");
    command->add_option("-i,--interval", options->interval,
                        "Time between samples of the list (default 100ms, at least 10ms)")
        ->type_name("TIME");
    command->add_option("-d,--duration", options->duration, "Stop after this long")
        ->type_name("TIME");
    command->callback([options] { RunServe(*options); });
}

}  // namespace pelmora::tool
