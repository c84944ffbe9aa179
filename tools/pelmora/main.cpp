// pelmora.exe: reads, writes and diagnoses a device's shared memory through
// pelmora.dll, as any application would. Exit status 0 on success, 1 when an
// operation failed, 2 for bad usage; bad usage makes no call at all.
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "commands/record.h"
#include "failure.h"
#include "locate.h"
#include "pelmora_tool_version.h"
#include "registration.h"
#include "simulator.h"

namespace {

using namespace pelmora::tool;

const char kSyntax[] =
    "TYPE is byte, short, int, float or double. DEVICE is a device number (-32768..32767) or "
    "a device name; name:TEXT makes TEXT a name even when it looks like a number. OFFSET and "
    "the counts are decimal, or hexadecimal after 0x.";

// Each paragraph of the text broken into lines of at most 'width'
// characters.
std::string Wrap(const std::string &text, std::size_t width = 79)
{
    std::string out, line;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string paragraph = text.substr(start, end == std::string::npos ? end : end - start);
        std::size_t at = 0;
        line.clear();
        while (at < paragraph.size()) {
            std::size_t space = paragraph.find(' ', at);
            std::string word =
                paragraph.substr(at, space == std::string::npos ? space : space - at);
            if (!line.empty() && line.size() + 1 + word.size() > width) {
                out += line + "\n";
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
            at = space == std::string::npos ? paragraph.size() : space + 1;
        }
        out += line + "\n";
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

// Help in the order console tools print it: the usage line, what the
// command does, its arguments and options, then the details.
class HelpFormatter : public CLI::Formatter {
public:
    struct Text {
        std::string usage;
        std::string details;
    };
    std::map<const CLI::App *, Text> texts;

    std::string make_usage(const CLI::App *app, std::string) const override
    {
        auto it = texts.find(app);
        return "Usage: " + (it != texts.end() ? it->second.usage : app->get_name()) + "\n";
    }
    // Positionals show no type and no REQUIRED: the usage line says which
    // may be left out. Options show the name of their value.
    std::string make_option_opts(const CLI::Option *option) const override
    {
        return option->get_positional() || option->get_type_name().empty()
                   ? std::string()
                   : " " + option->get_type_name();
    }
    std::string make_help(const CLI::App *app, std::string name,
                          CLI::AppFormatMode mode) const override
    {
        if (mode == CLI::AppFormatMode::Sub)
            return make_expanded(app);
        auto it = texts.find(app);
        std::string details = it != texts.end() ? it->second.details : std::string();
        return make_usage(app, name) + "\n" + Wrap(app->get_description()) + make_positionals(app) +
               make_groups(app, mode) + make_subcommands(app, mode) +
               (details.empty() ? "" : "\n" + Wrap(details));
    }
};

// The command the arguments reached before parsing stopped.
const CLI::App *Deepest(const CLI::App *app)
{
    for (const CLI::App *sub : app->get_subcommands())
        if (sub->count() > 0)
            return Deepest(sub);
    return app;
}

std::string CommandName(const CLI::App *app)
{
    std::string name;
    for (; app != nullptr && app->get_parent() != nullptr; app = app->get_parent())
        name = app->get_name() + (name.empty() ? "" : " " + name);
    return name;
}

// Bad usage: what was wrong, the usage line and where to read more, on
// stderr; exit status 2.
int Usage(const HelpFormatter &formatter, const CLI::App *app, const std::string &what)
{
    const std::string name = CommandName(app);
    const std::string prefix = name.empty() ? "" : name + ": ";
    const std::string help = name.empty() ? "pelmora --help" : "pelmora " + name + " --help";
    std::fprintf(stderr, "pelmora: %s%s\n%sRun '%s' for more information.\n", prefix.c_str(),
                 what.c_str(), formatter.make_usage(app, "").c_str(), help.c_str());
    return 2;
}

// The values of `write` may begin with a minus sign, as -inf or -1.5e3 do,
// which the parser would take for options: unless help is asked for, all
// of write's words are marked as its arguments.
std::vector<std::string> Arguments(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] != "write")
        return args;
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--" || args[i] == "-h" || args[i] == "--help")
            return args;
    args.insert(args.begin() + 1, "--");
    return args;
}

// Words that name no command or no option of the command they follow,
// found before parsing so that the message names them: the command they
// follow and the message, or null when there are none.
const CLI::App *UnknownWord(CLI::App *app, const std::vector<std::string> &args, std::string *what)
{
    CLI::App *at = app;
    bool commandsDone = false;
    for (const std::string &arg : args) {
        if (arg == "--")
            return nullptr;
        // An option: "-x", "-xVALUE", "--name" or "--name=VALUE". A minus
        // and a digit begin a negative number, an argument.
        if (arg.size() > 1 && arg[0] == '-' && !std::isdigit(static_cast<unsigned char>(arg[1]))) {
            std::string name = arg[1] == '-' ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
            if (at->get_option_no_throw(name) == nullptr) {
                *what = "unknown option \"" + name + "\"";
                return at;
            }
            continue;
        }
        const std::vector<CLI::App *> subs = at->get_subcommands({});
        if (commandsDone || subs.empty()) {
            commandsDone = true;
            continue;
        }
        CLI::App *next = nullptr;
        for (CLI::App *sub : subs)
            if (sub->get_name() == arg)
                next = sub;
        if (next == nullptr) {
            *what = "unknown command \"" + arg + "\"";
            return at;
        }
        at = next;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app("Reads, writes and diagnoses the shared memory of data-acquisition devices "
                 "through pelmora.dll.",
                 "pelmora");
    auto formatter = std::make_shared<HelpFormatter>();
    formatter->label("Positionals", "Arguments");
    formatter->label("SUBCOMMAND", "COMMAND");
    formatter->column_width(24);
    app.formatter(formatter);
    app.set_help_flag("-h,--help", "Print this help and exit");
    app.set_version_flag("--version", std::string("pelmora ") + PELMORA_TOOL_VERSION,
                         "Print the version and exit");
    app.require_subcommand(1);
    formatter->texts[&app] = {
        "pelmora [--help] [--version] COMMAND [ARGS...]",
        std::string(kSyntax) +
            "\n\nExit status: 0 success, 1 a failed operation (the reason on stderr), 2 bad "
            "usage (nothing was done).\nRun 'pelmora COMMAND --help' for the help of one "
            "command."};

    auto command = [&](CLI::App *parent, const char *name, const char *summary,
                       const std::string &usage, const std::string &details) {
        CLI::App *sub = parent->add_subcommand(name, summary);
        sub->set_help_flag("-h,--help", "Print this help and exit");
        sub->group("Commands");
        formatter->texts[sub] = {usage, details};
        return sub;
    };

    std::string type, device, offset, count, length, file, version, simDll;
    std::vector<std::string> values, codes;
    WatchOptions watch;
    const char *const kTypeHelp = "byte, short, int, float or double";
    const char *const kDeviceHelp = "Device number or name";

    CLI::App *read = command(
        &app, "read", "Print values from a device's memory, one a line.",
        "pelmora read TYPE DEVICE OFFSET [COUNT]",
        std::string("Prints the value at OFFSET, or COUNT values at consecutive offsets, in the "
                    "form that write takes: byte 0..255, short and int as signed decimals, "
                    "float and double as the shortest text that reads back as the same value "
                    "(inf, -inf and nan as such).\n\n") +
            kSyntax);
    read->add_option("TYPE", type, kTypeHelp)->required();
    read->add_option("DEVICE", device, kDeviceHelp)->required();
    read->add_option("OFFSET", offset, "Byte offset of the first value")->required();
    read->add_option("COUNT", count, "How many values (default 1)");

    CLI::App *write =
        command(&app, "write", "Write values at consecutive offsets.",
                "pelmora write TYPE DEVICE OFFSET VALUE...",
                std::string("Every VALUE is checked before the first is written: a bad one writes "
                            "nothing, nor do values that would run past the device's end. byte "
                            "takes -128..255 or 0x00..0xff; short -32768..32767 or "
                            "0x0000..0xffff; int -2147483648..2147483647 or 0x0..0xffffffff "
                            "(hexadecimal is the bit pattern); float and double take decimal or "
                            "exponent notation within the type's range, inf, -inf and nan.\n\n") +
                    kSyntax);
    write->add_option("TYPE", type, kTypeHelp)->required();
    write->add_option("DEVICE", device, kDeviceHelp)->required();
    write->add_option("OFFSET", offset, "Byte offset of the first value")->required();
    write->add_option("VALUE", values, "Values, as read prints them")->required();

    CLI::App *size = command(&app, "size", "Print the size of a device's memory in bytes.",
                             "pelmora size DEVICE", kSyntax);
    size->add_option("DEVICE", device, kDeviceHelp)->required();

    CLI::App *dump = command(
        &app, "dump", "Print bytes in hexadecimal and as text.",
        "pelmora dump DEVICE OFFSET LENGTH",
        std::string("Prints LENGTH bytes from OFFSET on, 16 a line: the device offset of the "
                    "line's first byte, the bytes in hexadecimal, and the printable ASCII "
                    "characters between bars, a dot for any other byte.\n\n") +
            kSyntax);
    dump->add_option("DEVICE", device, kDeviceHelp)->required();
    dump->add_option("OFFSET", offset, "Byte offset of the first byte")->required();
    dump->add_option("LENGTH", length, "How many bytes")->required();

    CLI::App *watchCommand = command(
        &app, "watch", "Print a value each time it changes, with the time.",
        "pelmora watch [--interval TIME] [--count N] [--duration TIME] TYPE DEVICE OFFSET",
        std::string("Reads the value at OFFSET every interval and prints it, at once and then "
                    "each time it changes, until Ctrl+C, N lines or the duration. A line is "
                    "the local time, a space and the value, as read prints it: "
                    "2026-05-04T13:02:07.250+02:00 42. A change undone within one interval "
                    "is not seen.\n\nTIME is a number with ms, s, m or h (s when none is "
                    "given): 250ms, 1.5, 2m.\n\n") +
            kSyntax);
    watchCommand->add_option("TYPE", type, kTypeHelp)->required();
    watchCommand->add_option("DEVICE", device, kDeviceHelp)->required();
    watchCommand->add_option("OFFSET", offset, "Byte offset of the value")->required();
    watchCommand->add_option("-i,--interval", watch.interval, "Time between reads (default 100ms)")
        ->type_name("TIME");
    watchCommand->add_option("-n,--count", watch.count, "Stop after N lines")->type_name("N");
    watchCommand->add_option("-d,--duration", watch.duration, "Stop after this long")
        ->type_name("TIME");

    CLI::App *save =
        command(&app, "save", "Copy a device's memory into a file.", "pelmora save DEVICE FILE",
                std::string("Writes all of the device's memory into FILE, byte for "
                            "byte, replacing the file.\n\n") +
                    kSyntax);
    save->add_option("DEVICE", device, kDeviceHelp)->required();
    save->add_option("FILE", file, "File to create or replace")->required();

    CLI::App *load =
        command(&app, "load", "Copy a file into a device's memory.", "pelmora load DEVICE FILE",
                std::string("Writes FILE into the device's memory from offset 0 "
                            "on. The file must be exactly as large as the memory, "
                            "as save makes it; otherwise nothing is written.\n\n") +
                    kSyntax);
    load->add_option("DEVICE", device, kDeviceHelp)->required();
    load->add_option("FILE", file, "File that save made")->required();

    CLI::App *errors = command(
        &app, "errors", "Print the library's status codes and their messages.",
        "pelmora errors [CODE...]",
        "Prints every status code with its name and the library's message, or only those of "
        "the CODEs given (any int; codes the library does not know have the name -).");
    errors->add_option("CODE", codes, "Status codes, such as -1004");

    CLI::App *sim = command(&app, "sim", "Register, unregister and inspect the simulator.",
                            "pelmora sim COMMAND [ARGS...]",
                            "Run 'pelmora sim COMMAND --help' for the help of one command.");
    sim->require_subcommand(1);
    const char *const kSimDllHelp =
        "The simulator's gaverth.dll (default: ..\\sim\\gaverth.dll from pelmora.exe's folder)";
    CLI::App *simRegister =
        command(sim, "register", "Register the simulator as an installation of the run-time.",
                "pelmora sim register [--version VERSION] [--sim-dll PATH]",
                std::string("Creates HKLM\\Software\\Brenmark\\Dravex Run-Time\\VERSION with the "
                            "simulator's folder as its Path, in this program's registry view (the "
                            "one pelmora.dll reads), and marks the key as the simulator's. An "
                            "unmodified application on this desktop then finds the simulator. "
                            "Registering again updates the Path; a key of that version that the "
                            "simulator did not make is left alone. Needs administrator rights. The "
                            "default version, ") +
                    kDefaultSimulatorVersion + ", is above every release of the run-time.");
    simRegister->add_option("--version", version, "Version to register as")->type_name("VERSION");
    simRegister->add_option("--sim-dll", simDll, kSimDllHelp)->type_name("PATH");
    CLI::App *simUnregister =
        command(sim, "unregister", "Remove the simulator's registration.",
                "pelmora sim unregister [--version VERSION]",
                "Deletes the version keys that sim register made, and the keys above them that it "
                "created once they hold nothing else; no other key. Needs administrator rights.");
    simUnregister->add_option("--version", version, "Only this version (default: all)")
        ->type_name("VERSION");
    CLI::App *simShow =
        command(sim, "show", "Print the simulator's devices, config and data folder.",
                "pelmora sim show [--sim-dll PATH]",
                "Loads the simulator in this program, with this program's environment "
                "(PELMORA_SIM_CONFIG), as an application started here would, and prints where its "
                "config comes from, the folder whose files hold the devices' memory, and each "
                "device's number, name and size. When the simulator refuses to load, prints why: "
                "the config file, the line and the fault.");
    simShow->add_option("--sim-dll", simDll, kSimDllHelp)->type_name("PATH");
    CLI::App *simReset = command(
        sim, "reset", "Set all of a device's memory to zeros.",
        "pelmora sim reset [--sim-dll PATH] DEVICE",
        std::string("Zeroes the device's memory for every process that uses it, through the "
                    "simulator's own control.\n\n") +
            kSyntax);
    simReset->add_option("DEVICE", device, kDeviceHelp)->required();
    simReset->add_option("--sim-dll", simDll, kSimDllHelp)->type_name("PATH");

    TraceOptions traceOptions;
    CLI::App *trace = command(
        &app, "trace", "Summarise a call trace that pelmora.dll wrote.",
        "pelmora trace [--follow [--duration TIME]] FILE",
        "A program traces its calls when PELMORA_TRACE names a file as it calls Pelmora_Init. "
        "Prints how many lines the trace holds, its first and last time, the calls per "
        "function and the failures per status with their messages. With --follow it then "
        "prints each new line as the program appends it, until Ctrl+C or the duration.\n\n"
        "TIME is a number with ms, s, m or h (s when none is given).");
    trace->add_option("FILE", file, "The trace file")->required();
    trace->add_flag("-f,--follow", traceOptions.follow, "Then print new lines as they come");
    trace->add_option("-d,--duration", traceOptions.duration, "With --follow: stop after this long")
        ->type_name("TIME");

    CLI::App *locate = command(
        &app, "locate", "Say where pelmora.dll finds the provider, and why.", "pelmora locate",
        "Says which setting pelmora.dll chooses and why (the OS variable); on a desktop system "
        "lists the installations in the order Pelmora_Init tries them, each with its version, "
        "subkey, Path, the provider path made from it and what happened; then the status that "
        "Pelmora_Init returns and what to check. The search shown is the library's own, run "
        "with an observer. Exit status 1 when Pelmora_Init fails.");

    auto setup = [&](const CommandHelp &help, auto setupCommand) {
        CLI::App *sub = command(&app, help.name, help.summary, help.usage, help.details);
        return std::make_pair(sub, setupCommand(sub));
    };
    const auto record = setup(kRecordHelp, SetupRecord);
    const auto serve = setup(kServeHelp, SetupServe);

    std::vector<std::string> args = Arguments(argc, argv);
    std::string unknown;
    if (const CLI::App *at = UnknownWord(&app, args, &unknown))
        return Usage(*formatter, at, unknown);
    try {
        app.parse(std::vector<std::string>(args.rbegin(), args.rend()));  // CLI11 takes it reversed
    } catch (const CLI::Success &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        const CLI::App *where = Deepest(&app);
        std::string what = e.what();
        if (e.get_name() == "RequiredError" && !where->get_subcommands({}).empty()) {
            what = "a command is needed";
        } else if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr) {
            const std::vector<std::string> extra = where->remaining();
            what = extra.size() == 1 ? "unexpected argument" : "unexpected arguments";
            for (const std::string &arg : extra)
                what += " \"" + arg + "\"";
        }
        return Usage(*formatter, where, what);
    }

    const CLI::App *where = Deepest(&app);
    try {
        if (read->parsed())
            RunRead(type, device, offset, count);
        else if (write->parsed())
            RunWrite(type, device, offset, values);
        else if (size->parsed())
            RunSize(device);
        else if (dump->parsed())
            RunDump(device, offset, length);
        else if (watchCommand->parsed())
            RunWatch(type, device, offset, watch);
        else if (save->parsed())
            RunSave(device, file);
        else if (load->parsed())
            RunLoad(device, file);
        else if (errors->parsed())
            RunErrors(codes);
        else if (trace->parsed())
            RunTrace(file, traceOptions);
        else if (locate->parsed())
            RunLocate();
        else if (simRegister->parsed())
            RunSimRegister(version, simDll);
        else if (simUnregister->parsed())
            RunSimUnregister(version);
        else if (simShow->parsed())
            RunSimShow(simDll);
        else if (simReset->parsed())
            RunSimReset(device, simDll);
        else if (record.first->parsed())
            record.second();
        else if (serve.first->parsed())
            serve.second();
        return 0;
    } catch (const BadInput &e) {
        return Usage(*formatter, where, e.what());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "pelmora: %s\n", e.what());
        return 1;
    }
}
