// Everything the tool prints, and the system's words for its error codes.
// Output goes through Print, so that a closed pipe or a full disk is a
// failure rather than lost output; messages go through PrintError, so that
// every one has the same form.
#pragma once

#include <string>

namespace pelmora::tool {

// Writes the UTF-8 text to stdout, with Windows line ends: to a console in
// its characters, to a file or pipe in the active code page (the one the
// library's device names are in; a character without a form there is shown
// as '?'). Failure when it cannot be written.
void Print(const std::string &text);

// "pelmora: TEXT" and a line end on stderr, as Print writes.
void PrintError(const std::string &text);

// The system's words for a Windows error code, in the one form the tool
// shows them: "error N (message)", or "error N" when the system has none.
// 'subject' fills the message's %1, where it has one (the file that is "not
// a valid application", say).
std::string SystemError(unsigned long code, const std::string &subject = std::string());

// SystemError of the calling thread's last error.
std::string LastSystemError();

}  // namespace pelmora::tool
