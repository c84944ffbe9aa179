#include "output.h"

#include <windows.h>

#include <cstdio>

#include "failure.h"

namespace pelmora::tool {

void Print(const std::string &text)
{
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        throw Failure("cannot write to standard output");
}

void PrintError(const std::string &text)
{
    const std::string line = "pelmora: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

namespace {

// The message without its final period and line end; empty when the system
// has none.
std::string SystemMessageText(unsigned long code)
{
    char *text = nullptr;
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

}  // namespace

std::string SystemError(unsigned long code)
{
    const std::string message = SystemMessageText(code);
    return "error " + std::to_string(code) + (message.empty() ? "" : " (" + message + ")");
}

std::string LastSystemError() { return SystemError(GetLastError()); }

}  // namespace pelmora::tool
