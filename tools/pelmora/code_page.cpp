/*
 * Converts text between UTF-8, UTF-16 and the active code page, and measures how many console
 * columns it fills. UTF-16 is the hub: text bound for or coming from the active code page passes
 * through Wide or Utf8 on the way. Each system conversion runs twice, first with no buffer to
 * learn the length, then into a string of just that size. The functions share no state.
 */
#include "code_page.h"

#include <windows.h>

#include <cstdio>

namespace pelmora::tool {

std::wstring Wide(const std::string &utf8)
{
    // The system call fails on a length of zero, so empty text returns early.
    if (utf8.empty())
        return std::wstring();
    const int size = static_cast<int>(utf8.size());
    // The length is passed rather than -1, so no terminating zero is counted and zeros inside the
    // text survive. With flags 0, malformed bytes become U+FFFD instead of failing the call.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, &wide[0], length);
    return wide;
}

std::string Utf8(const wchar_t *wide, std::size_t length)
{
    if (length == 0)
        return std::string();
    const int size = static_cast<int>(length);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, size, &utf8[0], bytes, nullptr, nullptr);
    return utf8;
}

std::string Utf8(const std::wstring &wide) { return Utf8(wide.data(), wide.size()); }

unsigned ActiveCodePage() { return GetACP(); }

namespace {

// The wide text in the active code page; false when a character has no
// form there.
bool Narrow(const wchar_t *wide, int size, std::string *out)
{
    // UTF-8 as the active code page (a system or manifest setting) holds
    // every character, and takes neither the flag nor the question.
    const bool utf8Page = GetACP() == CP_UTF8;
    // Without this flag code page 1252 would take a lookalike, such as 8 for the infinity sign,
    // and defaulted would stay FALSE.
    const DWORD flags = utf8Page ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL defaulted = FALSE;
    const int bytes = WideCharToMultiByte(CP_ACP, flags, wide, size, nullptr, 0, nullptr,
                                          utf8Page ? nullptr : &defaulted);
    if (bytes == 0 || defaulted)
        return false;
    out->assign(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_ACP, flags, wide, size, &(*out)[0], bytes, nullptr, nullptr);
    return true;
}

}  // namespace

bool ToActiveCodePage(const std::string &utf8, std::string *out, char32_t *missing)
{
    out->clear();
    const std::wstring wide = Wide(utf8);
    if (wide.empty() || Narrow(wide.data(), static_cast<int>(wide.size()), out))
        return true;
    // Character by character, to name the first without a form.
    for (std::size_t i = 0; missing != nullptr && i < wide.size();) {
        // A high surrogate and the unit after it are tried as one character, since neither half
        // converts alone. For D83D DE00 the sum below is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        const bool pair = i + 1 < wide.size() && wide[i] >= 0xD800 && wide[i] < 0xDC00;
        const int length = pair ? 2 : 1;
        std::string one;
        if (!Narrow(wide.data() + i, length, &one)) {
            *missing = pair ? 0x10000 + ((char32_t(wide[i]) - 0xD800) << 10) +
                                  (char32_t(wide[i + 1]) - 0xDC00)
                            : char32_t(wide[i]);
            break;
        }
        i += static_cast<std::size_t>(length);
    }
    return false;
}

std::string CodePointName(char32_t c)
{
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

std::string FromActiveCodePage(const std::string &text)
{
    if (text.empty())
        return std::string();
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), size, &wide[0], length);
    return Utf8(wide);
}

namespace {

bool IsWide(char32_t c)
{
    // Half-width katakana, from 0xFF61 on, fall outside these ranges and count as one column.
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
           (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
           (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

}  // namespace

std::size_t DisplayWidth(const std::string &utf8)
{
    std::size_t width = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The mask strips the length bits of the lead byte. For E3 81 82 it is 0x7F >> 3 = 0x0F,
        // which leaves 3; the two continuation bytes then add six bits apiece and give 0x3042, a
        // wide character.
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        width += IsWide(c) ? 2 : 1;
        i += length;
    }
    return width;
}

}  // namespace pelmora::tool
