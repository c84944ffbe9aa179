// pelmora opcua serve: a watch list's values as the variables of an OPC UA
// server, for SCADA, HMI, historians and any other OPC UA client.
#include <memory>

#include "cli.h"
#include "commands/common.h"
#include "commands/opcua.h"
#include "file.h"
#include "opcua/server.h"
#include "serve/sampling.h"

namespace pelmora::tool {

namespace {

const char kOpcuaServeDetails[] =
    "Prints its endpoint URL (opc.tcp://127.0.0.1:4840) on the first line of standard output "
    "and serves, until Ctrl+C or the duration. Under Objects, a folder Pelmora holds one "
    "variable per entry of the list, NodeId ns=1;s=LABEL, of the entry's type (Byte, Int16, "
    "Int32, Float, Double), read from the device whenever a client reads it or a monitored "
    "item samples it. A failed read gives BadNotFound (unknown device), BadOutOfRange (offset "
    "past the end), BadNoCommunication (no provider bound) or BadDeviceFailure, and the "
    "library's message on standard error once per change. When the provider cannot be bound "
    "at the start, the server starts all the same and tries again every second.\n\n"
    "It listens on 127.0.0.1:4840 unless --listen says otherwise (an IPv6 address in brackets, "
    "such as [::1]:4840), with a warning when the address is not a loopback one. Endpoints: "
    "SignAndEncrypt with Basic256Sha256 and with Aes128_Sha256_RsaOaep, and None for anonymous "
    "reading unless --no-insecure is given. Anonymous sessions may browse, read and subscribe. "
    "Writes are refused unless --allow-write is given; then the users of --users FILE (made by "
    "'pelmora opcua passwd') may write the list's variables, logged in over an encrypted "
    "endpoint: a password is refused on any other.\n\n"
    "The PKI folder (--pki, default a folder pelmora-pki beside LIST) holds the server's "
    "certificate in own\\cert.der, made at the first start and never replaced ('pelmora opcua "
    "certs DIR --renew' makes a new one); client certificates it accepts in trusted\\; the "
    "latest 100 it refused in rejected\\. 'pelmora opcua trust' moves one from rejected\\ to "
    "trusted\\; 'pelmora opcua certs' lists them. Passwords are checked beside the server's "
    "work; a client that failed to log in waits longer before each further try.\n\n"
    "LIST is a text file with one value a line, LABEL DEVICE OFFSET TYPE [UNIT] separated by "
    "blanks, and # starting a comment, as record takes it; a UNIT becomes the variable's "
    "EngineeringUnits property.\n\n"
    "TIME is a number with ms, s, m or h (s when none is given): 250ms, 1.5, 2m. --interval is "
    "the fastest sampling a client may ask for, at least 5ms (default 10ms).";

// Holds the options as typed. Defaults set here stay when an option is not given, while an empty
// string marks one whose default is settled later: RunOpcuaServe derives the PKI folder from the
// list's path, and an empty interval leaves the value that OpcuaSettings starts with.
struct OpcuaServeOptions {
    std::string list;
    std::string listen = "127.0.0.1:4840";
    bool allowWrite = false;
    std::string users;
    std::string pki;
    std::string interval;
    bool noInsecure = false;
    std::string duration;
};

// Reads the file in blocks and stops once the text is over kUsersFileMaxBytes, so a huge file is
// not taken into memory whole. ParseUsers gets the path as well as the text.
std::vector<UserRecord> LoadUsers(const std::string &path)
{
    File file = File::OpenForReading(path);
    std::string text;
    char block[65536];
    for (std::size_t got; text.size() <= kUsersFileMaxBytes &&
                          (got = file.Read(block, sizeof block)) > 0;)
        text.append(block, got);
    return ParseUsers(text, path);
}

// A folder pelmora-pki beside the list file.
std::string DefaultPki(const std::string &list)
{
    // Both separators count, as Windows accepts either: "lists\plant.txt" gives
    // "lists\pelmora-pki". A bare "plant.txt" gives "pelmora-pki" in the current folder.
    // "C:plant.txt" has no separator but names a drive, so the drive is kept: "C:pelmora-pki",
    // relative to that drive's current folder, just as the list is.
    const std::size_t slash = list.find_last_of("\\/");
    if (slash == std::string::npos)
        return list.size() >= 2 && list[1] == ':' ? list.substr(0, 2) + "pelmora-pki"
                                                  : "pelmora-pki";
    return list.substr(0, slash + 1) + "pelmora-pki";
}

// Turns the options into OpcuaSettings, cheap checks first: the address, the combination of
// options and the times are settled before the watch list and the users file are read. ServeOpcua
// comes last, so a bad argument or an unreadable file ends the command before the server starts.
void RunOpcuaServe(const OpcuaServeOptions &options)
{
    OpcuaSettings settings;
    settings.listen = ParseListenAddress(options.listen);
    // Port 0 means any free port to the socket calls, so clients would not find the server at an
    // address known beforehand.
    if (settings.listen.port == 0)
        throw BadInput("--listen needs a port from 1 to 65535");
    settings.allowWrite = options.allowWrite;
    // Tested before any file is opened. The opposite case, --users without --allow-write, is
    // allowed.
    if (options.allowWrite && options.users.empty())
        throw BadInput("--allow-write needs --users FILE: only its users may write");
    if (!options.interval.empty()) {
        // The upper limit is 3600000 ms, one hour. The lower one needs a test of its own: 4ms
        // parses well but is refused below, 5ms is taken.
        settings.interval = ParseDuration(options.interval, 3600 * 1000, "--interval");
        if (settings.interval < 5)
            throw BadInput("--interval must be at least 5ms");
    }
    settings.insecure = !options.noInsecure;
    // No --duration gives 0, which stands for no limit.
    settings.duration = ParseOptionalDuration(options.duration);
    // Works on the path's text alone, so the folder follows LIST even when the tool is started
    // from elsewhere.
    settings.pki = options.pki.empty() ? DefaultPki(options.list) : options.pki;
    const std::vector<WatchEntry> list = LoadWatchList(options.list);
    if (!options.users.empty()) {
        // The file is read whenever --users is given, so a problem in reading it shows at the
        // start even on a server that takes no writes.
        settings.users = LoadUsers(options.users);
        // With --allow-write an empty users file would leave nobody able to write, so it is
        // refused. Without it the server starts with an empty list of users.
        if (settings.users.empty() && options.allowWrite)
            throw BadInput(options.users + ": holds no user (add one with pelmora opcua passwd)");
    }
    ServeOpcua(list, settings);
}

}  // namespace

void SetupOpcuaServe(CommandLine &line, CLI::App &opcua)
{
    // CLI11 writes to a field only when its option is on the command line, so the struct's
    // defaults hold for the others. The callback shares ownership, as it runs after this function
    // has returned.
    auto options = std::make_shared<OpcuaServeOptions>();
    CLI::App *command = line.Add(
        opcua, "serve", "Serve a watch list's values over OPC UA.",
        "pelmora opcua serve [--listen ADDR:PORT] [--allow-write --users FILE] [--pki DIR] "
        "[--interval TIME] [--no-insecure] [--duration TIME] LIST",
        kOpcuaServeDetails);
    command->add_option("LIST", options->list, "Watch list file")->required();
    command->add_option("-l,--listen", options->listen, "Address and port (default 127.0.0.1:4840)")
        ->type_name("ADDR:PORT");
    // A flag without a value. That it needs --users is checked in RunOpcuaServe and not declared
    // here, which lets the message say why.
    command->add_flag("--allow-write", options->allowWrite,
                      "Let the users of --users write the list's variables");
    command->add_option("--users", options->users, "Users file, from pelmora opcua passwd")
        ->type_name("FILE");
    command->add_option("--pki", options->pki, "PKI folder (default pelmora-pki beside LIST)")
        ->type_name("DIR");
    command->add_option("--interval", options->interval, "Fastest sampling (default 10ms)")
        ->type_name("TIME");
    // Stored as the negative that the option states; RunOpcuaServe turns it round into
    // settings.insecure.
    command->add_flag("--no-insecure", options->noInsecure,
                      "No None endpoint: encrypted sessions only");
    command->add_option("-d,--duration", options->duration, "Stop after this long")
        ->type_name("TIME");
    command->callback([options] { RunOpcuaServe(*options); });
}

}  // namespace pelmora::tool
