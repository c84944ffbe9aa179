#include "output.h"

#include <windows.h>

#include <algorithm>

#include "code_page.h"
#include "failure.h"

namespace pelmora::tool {

namespace {

// Writes UTF-8 text with Windows line ends: to a console in its characters,
// elsewhere (a file, a pipe) in the active code page, the one the library's
// device names are in, so that a program reading the output gets names as
// it passes them. False when it cannot be written.
bool WriteText(DWORD which, const std::string &utf8)
{
    std::string text;
    text.reserve(utf8.size() + utf8.size() / 16);
    for (char c : utf8) {
        if (c == '\n')
            text += '\r';
        text += c;
    }
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return false;
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        const std::wstring wide = Wide(text);
        for (std::size_t done = 0; done < wide.size();) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
            if (!WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) ||
                written == 0)
                return false;
            done += written;
        }
        return true;
    }
    std::string bytes;
    if (!ToActiveCodePage(text, &bytes)) {
        // A character without a form there (a path, say) is shown as '?'.
        const std::wstring wide = Wide(text);
        const int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                             nullptr, 0, nullptr, nullptr);
        bytes.assign(static_cast<std::size_t>(size), '\0');
        WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), &bytes[0], size,
                            nullptr, nullptr);
    }
    for (std::size_t done = 0; done < bytes.size();) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                       &written, nullptr) ||
            written == 0)
            return false;
        done += written;
    }
    return true;
}

// The message without its final period and line end; empty when the system
// has none. Inserts are left as they stand: the tool has no arguments for
// them.
std::string SystemMessageText(unsigned long code)
{
    wchar_t *text = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string message = length != 0 ? Utf8(text, length) : std::string();
    if (text != nullptr)
        LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return message;
}

}  // namespace

void Print(const std::string &text)
{
    if (!WriteText(STD_OUTPUT_HANDLE, text))
        throw Failure("cannot write to standard output");
}

void PrintError(const std::string &text) { WriteText(STD_ERROR_HANDLE, "pelmora: " + text + "\n"); }

std::string SystemError(unsigned long code, const std::string &subject)
{
    std::string message = SystemMessageText(code);
    const std::size_t insert = message.find("%1");
    if (insert != std::string::npos && !subject.empty())
        message.replace(insert, 2, subject);
    return "error " + std::to_string(code) + (message.empty() ? "" : " (" + message + ")");
}

std::string LastSystemError() { return SystemError(GetLastError()); }

}  // namespace pelmora::tool
