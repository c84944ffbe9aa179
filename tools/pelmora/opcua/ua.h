// Small helpers between the tool's strings and the OPC UA stack's, for the
// parts of pelmora opcua serve.
#pragma once

#include <string>

#include <open62541.h>

#include "failure.h"

namespace pelmora::tool::ua {

inline std::string ToString(const UA_String &text)
{
    return std::string(reinterpret_cast<const char *>(text.data), text.length);
}

// A view of the text for the stack, which copies what it keeps.
inline UA_String Text(const std::string &text)
{
    UA_String out;
    out.length = text.size();
    out.data = reinterpret_cast<UA_Byte *>(const_cast<char *>(text.data()));
    return out;
}

inline UA_ByteString Bytes(std::string &bytes)
{
    UA_ByteString out;
    out.length = bytes.size();
    out.data = reinterpret_cast<UA_Byte *>(&bytes[0]);
    return out;
}

inline std::string FromBytes(const UA_ByteString &bytes)
{
    return std::string(reinterpret_cast<const char *>(bytes.data), bytes.length);
}

// A session id as a key of the tool's maps.
std::string Key(const UA_NodeId &id);

// What a client sent, fit for one line of the log: printable ASCII, at most
// 'length' characters, anything else as '?'.
std::string Printable(const std::string &text, std::size_t length);

// Failure "cannot set up the OPC UA server: WHAT: STATUS" unless Good.
void Check(UA_StatusCode status, const char *what);

// The stack's warnings and errors, on stderr as the tool's own messages.
extern UA_Logger logger;

}  // namespace pelmora::tool::ua
