#include "cli.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "commands/common.h"
#include "failure.h"
#include "output.h"
#include "pelmora_tool_version.h"

namespace pelmora::tool {

namespace {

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
            const bool longName = arg[1] == '-';
            std::string name = longName ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
            if (at->get_option_no_throw(name) == nullptr) {
                // "-pump" is shown whole: it may be meant as an argument.
                *what = longName || arg.size() == 2
                            ? "unknown option \"" + name + "\""
                            : "unknown option \"" + arg +
                                  "\" (an argument that begins with a minus sign goes after --)";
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

// What CLI11 says of a bad command line, in the tool's words.
std::string ParseErrorText(const CLI::ParseError &error, const CLI::App *root,
                           const CLI::App *where)
{
    if (error.get_name() == "RequiredError" && !where->get_subcommands({}).empty())
        return "a command is needed";
    if (dynamic_cast<const CLI::ExtrasError *>(&error) == nullptr)
        return error.what();
    // The arguments left over, wherever CLI11 keeps them (those after a
    // "--" go to the top), without the "--" that ended the options.
    std::vector<std::string> extra = root->remaining(true);
    const auto marker = std::find(extra.begin(), extra.end(), "--");
    if (marker != extra.end())
        extra.erase(marker);
    std::string what = extra.size() == 1 ? "unexpected argument" : "unexpected arguments";
    for (const std::string &arg : extra)
        what += " \"" + arg + "\"";
    return what;
}

}  // namespace

std::string HelpFormatter::make_usage(const CLI::App *app, std::string) const
{
    auto it = texts.find(app);
    return "Usage: " + (it != texts.end() ? it->second.usage : app->get_name()) + "\n";
}

// Positionals show no type and no REQUIRED: the usage line says which may be
// left out. Options show the name of their value.
std::string HelpFormatter::make_option_opts(const CLI::Option *option) const
{
    return option->get_positional() || option->get_type_name().empty()
               ? std::string()
               : " " + option->get_type_name();
}

std::string HelpFormatter::make_help(const CLI::App *app, std::string name,
                                     CLI::AppFormatMode mode) const
{
    if (mode == CLI::AppFormatMode::Sub)
        return make_expanded(app);
    auto it = texts.find(app);
    std::string details = it != texts.end() ? it->second.details : std::string();
    return make_usage(app, name) + "\n" + Wrap(app->get_description()) + make_positionals(app) +
           make_groups(app, mode) + make_subcommands(app, mode) +
           (details.empty() ? "" : "\n" + Wrap(details));
}

CommandLine::CommandLine()
    : app_("Reads, writes and diagnoses the shared memory of data-acquisition devices through "
           "pelmora.dll.",
           "pelmora"),
      formatter_(std::make_shared<HelpFormatter>())
{
    formatter_->label("Positionals", "Arguments");
    formatter_->label("SUBCOMMAND", "COMMAND");
    formatter_->column_width(24);
    app_.formatter(formatter_);
    // CLI11 takes /name for an option on Windows; here a word that begins
    // with a slash is an argument, such as a path from the root of the
    // current drive. The commands inherit this when they are added.
    app_.allow_windows_style_options(false);
    app_.set_help_flag("-h,--help", "Print this help and exit");
    app_.set_version_flag("--version", std::string("pelmora ") + PELMORA_TOOL_VERSION,
                          "Print the version and exit");
    app_.require_subcommand(1);
    formatter_->texts[&app_] = {
        "pelmora [--help] [--version] COMMAND [ARGS...]",
        SyntaxHelp(kTypeSyntax | kOffsetSyntax) + " After write every word is an argument." +
            "\n\nExit status: 0 success, 1 a failed operation (the reason on stderr), 2 bad "
            "usage (nothing was done).\nRun 'pelmora COMMAND --help' for the help of one "
            "command."};
}

CLI::App *CommandLine::Add(CLI::App &parent, const char *name, const char *summary,
                           const std::string &usage, const std::string &details)
{
    CLI::App *command = parent.add_subcommand(name, summary);
    command->set_help_flag("-h,--help", "Print this help and exit");
    command->group("Commands");
    formatter_->texts[command] = {usage, details};
    return command;
}

// Bad usage: what was wrong, the usage line and where to read more, on
// stderr; exit status 2.
int CommandLine::Usage(const CLI::App *at, const std::string &what) const
{
    const std::string name = CommandName(at);
    const std::string help = name.empty() ? "pelmora --help" : "pelmora " + name + " --help";
    PrintError((name.empty() ? "" : name + ": ") + what + "\n" + formatter_->make_usage(at, "") +
               "Run '" + help + "' for more information.");
    return 2;
}

// A "--" after the command's name marks all its words as arguments. A "--"
// of the user's own ends the options there as ever: it moves up to the
// command's name; one after it is an argument.
void CommandLine::MarkArguments(std::vector<std::string> &args) const
{
    if (args.empty())
        return;
    bool marked = false;
    for (const CLI::App *command : wordsAreArguments_)
        marked |= command->get_parent() == &app_ && command->get_name() == args[0];
    if (!marked)
        return;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "-h" || args[i] == "--help")
            return;
        if (args[i] == "--") {
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    args.insert(args.begin() + 1, "--");
}

int CommandLine::Run(std::vector<std::string> args)
{
    MarkArguments(args);
    std::string unknown;
    if (const CLI::App *at = UnknownWord(&app_, args, &unknown))
        return Usage(at, unknown);
    try {
        // CLI11 takes the words reversed. The command's callback runs once
        // the whole line has been parsed and checked.
        app_.parse(std::vector<std::string>(args.rbegin(), args.rend()));
        return 0;
    } catch (const CLI::Success &success) {
        // Help and version, through Print, so that a failed write shows.
        std::ostringstream out, err;
        const int status = app_.exit(success, out, err);
        try {
            Print(out.str());
        } catch (const Failure &failure) {
            PrintError(failure.what());
            return 1;
        }
        return status;
    } catch (const CLI::ParseError &error) {
        const CLI::App *where = Deepest(&app_);
        return Usage(where, ParseErrorText(error, &app_, where));
    } catch (const BadInput &bad) {
        return Usage(Deepest(&app_), bad.what());
    } catch (const std::exception &failure) {
        PrintError(failure.what());
        return 1;
    }
}

}  // namespace pelmora::tool
