// The tool keeps its texts in UTF-8, from its UTF-16 command line on. Here
// they meet the system: UTF-16 for file names and the console, the active
// code page for what the library and the provider take and give (device
// names, and the texts of the char APIs).
#pragma once

#include <cstddef>
#include <string>

namespace pelmora::tool {

std::wstring Wide(const std::string &utf8);
std::string Utf8(const wchar_t *wide, std::size_t length);
std::string Utf8(const std::wstring &wide);

// The active code page's number (1252, 932, ...).
unsigned ActiveCodePage();

// The text in the active code page; false when one of its characters has
// no form there (nor a best-fit stand-in is taken for one), and then
// *missing, when given, is the first such character.
bool ToActiveCodePage(const std::string &utf8, std::string *out, char32_t *missing = nullptr);

// "U+2764"
std::string CodePointName(char32_t c);
// Text of the active code page in UTF-8.
std::string FromActiveCodePage(const std::string &text);

// Columns the text takes in a console: East Asian wide and full-width
// characters take two, others one.
std::size_t DisplayWidth(const std::string &utf8);

}  // namespace pelmora::tool
