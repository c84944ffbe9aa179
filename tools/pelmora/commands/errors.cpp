// pelmora errors [CODE...]
#include <cstdio>
#include <memory>
#include <vector>

#include <pelmora.h>

#include "access.h"
#include "cli.h"
#include "commands/commands.h"
#include "output.h"

namespace pelmora::tool {

namespace {

// Prints status codes with their names and the library's messages. RunErrors turns the CODE texts
// into ints, falls back to the rows of kErrors when none were given, and has ErrorLine make a line
// for each. The names come from the table here and the messages from StatusMessage; RunErrors
// opens no library session. Codes print in the order given, and a repeated one prints again.
struct ErrorRow {
    int code;
    const char *name;
};
constexpr ErrorRow kErrors[] = {
    {StatusOk, "StatusOk"},
    {StatusRuntimeNotRegistered, "StatusRuntimeNotRegistered"},
    {StatusProviderFileNotFound, "StatusProviderFileNotFound"},
    {StatusLoadLibraryFailed, "StatusLoadLibraryFailed"},
    {StatusEntryPointMissing, "StatusEntryPointMissing"},
    {StatusOffsetInvalid, "StatusOffsetInvalid"},
    {StatusDeviceNotFound, "StatusDeviceNotFound"},
    {StatusOutOfMemory, "StatusOutOfMemory"},
    {StatusRegistryReadError, "StatusRegistryReadError"},
    {StatusInvalidParameter, "StatusInvalidParameter"},
    {StatusProviderUnknownError, "StatusProviderUnknownError"},
};
// A row added or dropped without changing this count stops the build. A code without a row would
// print as - and be absent from the full list.
static_assert(sizeof kErrors / sizeof kErrors[0] == 11, "0 and the ten codes -1000..-1009");

std::string ErrorLine(int code)
{
    const char *name = "-";
    for (const ErrorRow &row : kErrors)
        if (row.code == code)
            name = row.name;
    // The widest int, -2147483648, takes 11 characters and the longest names 26; with two gaps of
    // 2 and the closing null that is 42 of the 64.
    char text[64];
    std::snprintf(text, sizeof text, "%6d  %-26s  ", code, name);
    return text + StatusMessage(code) + "\n";
}

void RunErrors(const std::vector<std::string> &codeTexts)
{
    std::vector<int> codes;
    for (const std::string &text : codeTexts) {
        Value code;
        try {
            code = ParseValue(ValueType::Int, text);
        } catch (const BadInput &bad) {
            // Puts the argument's name before the parser's message. All the CODEs are parsed
            // before anything is printed, so one bad CODE means no output at all.
            throw BadInput(std::string("CODE ") + bad.what());
        }
        codes.push_back(code.integer);
    }
    if (codes.empty())
        for (const ErrorRow &row : kErrors)
            codes.push_back(row.code);
    std::string out;
    for (int code : codes)
        out += ErrorLine(code);
    Print(out);
}

}  // namespace

void SetupErrors(CommandLine &line)
{
    auto codes = std::make_shared<std::vector<std::string>>();
    CLI::App *errors = line.Add(
        line.Root(), "errors", "Print the library's status codes and their messages.",
        "pelmora errors [CODE...]",
        "Prints every status code with its name and the library's message, or only those of "
        "the CODEs given (any int; codes the library does not know have the name -).");
    errors->add_option("CODE", *codes, "Status codes, such as -1004");
    errors->callback([codes] { RunErrors(*codes); });
}

}  // namespace pelmora::tool
