#include "opcua/ua.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "output.h"

namespace pelmora::tool::ua {

namespace {

// Lines of the stack that say again what the tool says itself, in its own
// words and as often as it sees fit (a refused log-in, say).
const char *const kSaidByTheTool[] = {
    "The AccessControl plugin denied the activation",
    "The client's ApplicationURI did not match the certificate",
};

void LogToStderr(void *, UA_LogLevel level, UA_LogCategory, const char *message, va_list args)
{
    if (level < UA_LOGLEVEL_WARNING)
        return;
    char text[1024];
    std::vsnprintf(text, sizeof text, message, args);
    for (const char *said : kSaidByTheTool)
        if (std::strstr(text, said) != nullptr)
            return;
    // Names that clients chose (sessions, applications) stay on one line.
    for (char *c = text; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 && *c != '\t')
            *c = '?';
    PrintError(std::string(level >= UA_LOGLEVEL_ERROR ? "opcua error: " : "opcua: ") + text);
}

}  // namespace

UA_Logger logger = {LogToStderr, nullptr, nullptr};

std::string Key(const UA_NodeId &id)
{
    UA_String text = UA_STRING_NULL;
    UA_NodeId_print(&id, &text);
    std::string key = ToString(text);
    UA_String_clear(&text);
    return key;
}

std::string Printable(const std::string &text, std::size_t length)
{
    std::string out = text.substr(0, length);
    for (char &c : out)
        if (c < 0x20 || c > 0x7E)
            c = '?';
    return out;
}

void Check(UA_StatusCode status, const char *what)
{
    if (status != UA_STATUSCODE_GOOD)
        throw Failure(std::string("cannot set up the OPC UA server: ") + what + ": " +
                      UA_StatusCode_name(status));
}

}  // namespace pelmora::tool::ua
