/*
 * Turns a Windows error code into text: SystemMessageText fetches and trims the system's words,
 * and SystemError puts them after the number, which stands alone when there are none.
 */
#include "system_message.h"

#include <windows.h>

namespace pelmora::tool {

std::string SystemMessageText(unsigned long code)
{
    char *text = nullptr;
    // FormatMessageA allocates the buffer itself; with no arguments passed, placeholders such as
    // %1 stay as they are.
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string message = length != 0 ? std::string(text, length) : std::string();
    if (text != nullptr)
        LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return message;
}

std::string SystemError(unsigned long code)
{
    const std::string message = SystemMessageText(code);
    return "error " + std::to_string(code) + (message.empty() ? "" : " (" + message + ")");
}

}  // namespace pelmora::tool
