// pelmora record and pelmora serve: each adds its options to the command
// that the tool made for it and returns what runs it once the command line
// is parsed.
#pragma once

#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace pelmora::tool {

struct CommandHelp {
    const char *name;
    const char *summary;
    std::string usage;
    std::string details;
};

extern const CommandHelp kRecordHelp;
std::function<void()> SetupRecord(CLI::App *command);

extern const CommandHelp kServeHelp;
std::function<void()> SetupServe(CLI::App *command);

}  // namespace pelmora::tool
