// The tool's command line: the commands CLI11 parses, their help in the
// form console tools print it, and what a bad command line says. Each
// command adds itself (commands/*.cpp) with its own options and callback;
// Run parses, runs the command that was given and turns what it threw into
// the exit status.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace pelmora::tool {

// Help in the order console tools print it: the usage line, what the
// command does, its arguments and options, then the details.
class HelpFormatter : public CLI::Formatter {
public:
    struct Text {
        std::string usage;
        std::string details;
    };
    std::map<const CLI::App *, Text> texts;

    std::string make_usage(const CLI::App *app, std::string) const override;
    std::string make_option_opts(const CLI::Option *option) const override;
    std::string make_help(const CLI::App *app, std::string name,
                          CLI::AppFormatMode mode) const override;
};

class CommandLine {
public:
    CommandLine();
    CommandLine(const CommandLine &) = delete;
    CommandLine &operator=(const CommandLine &) = delete;

    CLI::App &Root() { return app_; }

    // A command below 'parent', with its one-line summary, its usage line
    // (without "Usage: ") and the paragraphs that close its help.
    CLI::App *Add(CLI::App &parent, const char *name, const char *summary,
                  const std::string &usage, const std::string &details);

    // The command's words after its name are all arguments, even those that
    // begin with a minus sign (write's values may: -inf, -1.5e3), unless help
    // is asked for.
    void WordsAreArguments(const CLI::App *command) { wordsAreArguments_.insert(command); }

    // Parses the arguments (without the program's name) and runs the command
    // they name. Returns the exit status: 0 success, 1 a failed operation, 2
    // bad usage.
    int Run(std::vector<std::string> args);

private:
    int Usage(const CLI::App *at, const std::string &what) const;
    void MarkArguments(std::vector<std::string> &args) const;

    CLI::App app_;
    std::shared_ptr<HelpFormatter> formatter_;
    std::set<const CLI::App *> wordsAreArguments_;
};

}  // namespace pelmora::tool
