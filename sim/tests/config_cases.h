// Config files the simulator refuses, each with the line and the reason it
// must name: one table for the parser's tests and the DLL's.
#pragma once

#include <string>
#include <vector>

// One refused file. The text is a std::string because some cases hold NUL bytes, so users must
// pass its size along and not treat it as a C string.
struct BadConfig {
    const char *what;
    std::string text;
    // Counted from 1, blank and comment lines included; 0 when the fault belongs to the whole
    // file, such as UTF-16 text or no device at all.
    int line;
    const char *reason;  // a part of the reason
};

inline std::string Repeat(const std::string &line, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += line;
    return text;
}

// Devices 0 .. count-1 named d0, d1, ... of size bytes each.
inline std::string NumberedDevices(int count, const char *size)
{
    // The size is pasted in as text, so hexadecimal works too: a count of 2 with "16" gives "0 d0
    // 16\n1 d1 16\n".
    std::string text;
    for (int i = 0; i < count; ++i)
        text += std::to_string(i) + " d" + std::to_string(i) + " " + size + "\n";
    return text;
}

// The table is built on the first call and lives until the program ends, so callers may keep
// references into it. The host fuzz runs also take each text as a seed.
inline const std::vector<BadConfig> &BadConfigs()
{
    using namespace std::string_literals;
    static const std::vector<BadConfig> cases = {
        {"a word for a number", "0 daq0 16\nx daq1 16\n", 2,
         "'x' is neither a device number nor an entry"},
        {"an unknown entry", "folder C:\\sim\n1 a 1\n", 1, "'folder' is neither"},
        {"a number above 32767", "32768 big 16\n", 1, "device number '32768' is out of range"},
        {"a number below -32768", "# first\n-32769 small 16\n", 2,
         "device number '-32769' is out of range (-32768 to 32767)"},
        {"a huge number", "99999999999999999999 big 16\n", 1, "is out of range"},
        {"a number with a fraction", "1.5 a 16\n", 1, "'1.5' is neither"},
        {"no name", "5\n", 1, "device 5 has no name and no size"},
        {"no size", "5 name   # size forgotten\n", 1, "device 5 has no size"},
        {"a name of 64 bytes", "1 " + std::string(64, 'n') + " 16\n", 1,
         "is longer than 63 bytes"},
        {"a size with a unit", "1 a 16k\n", 1, "size '16k' is not a number"},
        {"a bare 0x", "1 a 0x\n", 1, "size '0x' is not a number"},
        {"a negative size", "1 a -16\n", 1, "size '-16' is not a number"},
        {"size 0", "1 a 0\n", 1, "size '0' is out of range (1 to 67108864 bytes)"},
        {"a size over 64 MiB", "1 a 0x4000001\n", 1, "size '0x4000001' is out of range"},
        {"a size past 2^32", "1 a 4294967296\n", 1, "is out of range"},
        {"a fourth field", "1 a 16 extra\n", 1, "unexpected 'extra' after the size"},
        {"a number twice", "1 a 16\n\n1 b 16\n", 3, "device number 1 is already on line 1"},
        {"a name twice", "1 a 16\n2 a 16\n", 2, "device name 'a' is already on line 1"},
        {"65 devices", NumberedDevices(65, "16"), 65, "more than 64 devices"},
        {"more than 256 MiB in all", NumberedDevices(5, "0x4000000"), 5,
         "add up to more than 268435456 bytes"},
        {"a data folder without a path", "data-folder   # none\n1 a 1\n", 1,
         "data-folder names no path"},
        {"two data folders", "data-folder a\n1 a 1\ndata-folder b\n", 3,
         "a second data-folder line (the first is line 1)"},
        {"an open quote", "1 a 1\ndata-folder \"C:\\sim\n", 2, "has no closing quote"},
        {"text after the quote", "data-folder \"C:\\sim\" x\n1 a 1\n", 1,
         "unexpected 'x' after the quoted path"},
        {"a data folder of 260 bytes", "data-folder C:\\" + std::string(257, 'p') + "\n", 1,
         "longer than 259 bytes"},
        {"a control character", "1 a 1\n2 b\x01 1\n", 2, "control character 0x01"},
        {"a control character in a comment", "1 a 1 # \x1b[0m\n", 1, "control character 0x1B"},
        {"a NUL byte", "1 a 1\n2 b 1\n3 c\0 1\n"s, 3, "a NUL byte"},
        {"CR line ends", "1 a 1\r2 b 1\r", 1, "CR line ends"},
        {"a CR inside a CR LF file", "1 a 1\r\n2 b\r1\r\n", 2, "CR line ends"},
        {"a doubled byte order mark", "\xEF\xBB\xBF\xEF\xBB\xBF" "1 a 1\n", 1,
         "a second byte order mark (\\uFEFF)"},
        {"a byte order mark inside", "1 a 1\n\xEF\xBB\xBF" "2 b 1\n", 2,
         "'\\uFEFF2' is neither a device number"},
        {"a no-break space for a space", "1\xC2\xA0" "a 16\n", 1,
         "'1\\u00A0a' is neither a device number"},
        {"a byte that is not UTF-8", "x\xFC" "1 a 1\n", 1, "'x\\xFC1' is neither"},
        {"UTF-16 text", "\xFF\xFE" "1\0 \0a\0 \0" "1\0"s, 0, "UTF-16"},
        {"no device at all", "# nothing but comments\n\n   \n", 0, "the file lists no device"},
        {"an empty file", "", 0, "the file lists no device"},
    };
    return cases;
}
