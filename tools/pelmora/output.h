// Everything the tool prints, and the system's words for its error codes.
// Output goes through Print, so that a closed pipe or a full disk is a
// failure rather than lost output; messages go through PrintError, so that
// every one has the same form.
#pragma once

#include <string>

namespace pelmora::tool {

// Writes the text to stdout; Failure when it cannot be written.
void Print(const std::string &text);

// "pelmora: TEXT" and a line end on stderr.
void PrintError(const std::string &text);

// The system's words for a Windows error code, in the one form the tool
// shows them: "error N (message)", or "error N" when the system has none.
std::string SystemError(unsigned long code);

// SystemError of the calling thread's last error.
std::string LastSystemError();

}  // namespace pelmora::tool
