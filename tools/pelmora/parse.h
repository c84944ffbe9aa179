// The tool's parsers of command-line values and its value formatting: value
// types, devices, offsets, counts, values, durations and run-time version
// names. Free of Windows headers, so that they build and can be fuzzed on
// any host. Every parser takes the whole text or throws BadInput naming
// what was wrong; none of them trims, guesses or saturates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "failure.h"

namespace pelmora::tool {

enum class ValueType { Byte, Short, Int, Float, Double };

// "byte", "short", "int", "float" or "double"; exactly these, lower case.
ValueType ParseType(std::string_view text);
const char *TypeName(ValueType type);
// Bytes the type occupies in a device's memory: 1, 2, 4, 4, 8.
unsigned TypeWidth(ValueType type);

// A device, by number or by name. A text that begins with a digit, or with
// a sign and a digit, is a number: decimal with an optional sign, or 0x
// hexadecimal, in -32768..32767. Any other non-empty text is a name, and
// "name:TEXT" makes TEXT a name even when it looks like a number.
struct Device {
    bool byName = false;
    std::int16_t number = 0;
    std::string name;         // as the command line gave it, for messages
    std::string libraryName;  // as the library takes it (the same here)

    // "device 3" or "device \"daq0\"", for messages.
    std::string Describe() const;
};
Device ParseDevice(std::string_view text);

// A non-negative integer: decimal digits, or "0x"/"0X" and hexadecimal
// digits; no sign, no spaces, at most 'max'. 'what' names the argument in
// the message ("OFFSET", "COUNT", ...).
std::uint64_t ParseUnsigned(std::string_view text, std::uint64_t max, const char *what);

// A device offset: ParseUnsigned up to 0xFFFFFFFF.
std::uint32_t ParseOffset(std::string_view text);

// A value of the type, as `read` prints it and `write` takes it:
//   byte    0..255 printed; accepted -128..255 in decimal (a negative value
//           is its two's complement byte) or 0x00..0xFF
//   short   -32768..32767 in decimal, or 0x0000..0xFFFF as a bit pattern
//   int     -2147483648..2147483647 in decimal, or 0x0..0xFFFFFFFF
//   float   decimal or exponent notation, inf, -inf, nan; a finite text
//           must be within the float range; printed as the shortest text
//           that reads back as the same float
//   double  the same for double
// The value keeps the exact bytes that go to or come from the device.
struct Value {
    ValueType type = ValueType::Int;
    std::int32_t integer = 0;  // byte (as signed char), short, int
    float single = 0.0f;
    double real = 0.0;
};
Value ParseValue(ValueType type, std::string_view text);
std::string FormatValue(const Value &value);
// True when both hold the same bytes (so -0.0 and 0.0 differ, and a NaN
// equals the same NaN).
bool SameBytes(const Value &a, const Value &b);

// The value of a hexadecimal digit (either case), or -1.
int HexDigit(char c);

// A length of time: a decimal number with up to three decimals and an
// optional unit, ms, s (the default), m or h: "250ms", "1.5", "2m". At
// least 1 ms, at most 'maxMilliseconds'. Returns milliseconds.
std::uint64_t ParseDuration(std::string_view text, std::uint64_t maxMilliseconds, const char *what);
// The same with "us" for microseconds as well: "100us", "1.5ms". At least
// 1 us, at most 'maxMicroseconds'. Returns microseconds.
std::uint64_t ParseDurationMicroseconds(std::string_view text, std::uint64_t maxMicroseconds,
                                        const char *what);

// A run-time version subkey name that the library orders as intended: one
// to three decimal numbers separated by single dots, the first at least 1,
// each at most 2147483647, without signs, spaces or leading zeros.
std::string ParseVersionName(std::string_view text);

// Bytes as a hexadecimal dump with a text column, 16 bytes to a line, each
// line starting with the device offset of its first byte:
//   00000010  48 65 6c 6c 6f 00 00 00  00 00 00 00 00 00 00 00  |Hello...........|
std::string FormatDump(std::uint32_t offset, const unsigned char *bytes, std::size_t length);

}  // namespace pelmora::tool
