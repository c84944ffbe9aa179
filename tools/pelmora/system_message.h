// The system's own words for a Windows error code.
#pragma once

#include <string>

namespace pelmora::tool {

// The message of the code, without its final period and line end; empty
// when the system has none.
std::string SystemMessageText(unsigned long code);

// "error N (message)", or "error N" when the system has no message.
std::string SystemError(unsigned long code);

}  // namespace pelmora::tool
