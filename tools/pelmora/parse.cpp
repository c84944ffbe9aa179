#include "parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>

namespace pelmora::tool {

namespace {

struct TypeRow {
    ValueType type;
    const char *name;
    unsigned width;
};
// Parsing, naming and sizing of types read this one table, so a new type needs a row here and a
// case in each switch over ValueType below.
constexpr TypeRow kTypes[] = {
    {ValueType::Byte, "byte", 1},   {ValueType::Short, "short", 2},   {ValueType::Int, "int", 4},
    {ValueType::Float, "float", 4}, {ValueType::Double, "double", 8},
};
static_assert(sizeof kTypes / sizeof kTypes[0] == 5, "one row per value type");

// Linear search by type. The reference stays valid for the life of the program, because the table
// is static.
const TypeRow &Row(ValueType type)
{
    for (const TypeRow &row : kTypes)
        if (row.type == type)
            return row;
    // Reached only with a type that has no row, which is a programming error and not bad input,
    // hence logic_error and not BadInput.
    throw std::logic_error("unknown value type");
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// For messages: "an int", but "a byte", "a short".
const char *Article(ValueType type) { return type == ValueType::Int ? "an " : "a "; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An integer's text, split: sign, base and magnitude. The magnitude
// saturates at UINT64_MAX ('overflow' says so), which every caller refuses
// as out of range.
struct IntegerText {
    bool negative = false;
    bool hex = false;
    // Once this is set the magnitude means nothing, so callers test it before they use the
    // magnitude.
    bool overflow = false;
    std::uint64_t magnitude = 0;
};

// Decimal with an optional sign when 'sign' is true, or 0x hexadecimal
// without one; false when the text is not an integer at all.
bool SplitInteger(std::string_view text, bool sign, IntegerText *out)
{
    IntegerText result;
    std::size_t i = 0;
    if (sign && i < text.size() && (text[i] == '-' || text[i] == '+')) {
        result.negative = text[i] == '-';
        ++i;
    }
    unsigned base = 10;
    // More than two characters must remain, so "0x" alone is not taken as hexadecimal; it goes on
    // as decimal and fails at the 'x'.
    if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        if (i != 0)
            return false;  // a sign with hexadecimal digits
        result.hex = true;
        base = 16;
        i += 2;
    }
    // Catches the empty text and a sign alone.
    if (i == text.size())
        return false;
    for (; i < text.size(); ++i) {
        int digit = base == 16 ? HexDigit(text[i]) : (IsDigit(text[i]) ? text[i] - '0' : -1);
        if (digit < 0)
            return false;
        // Tests before multiplying, since unsigned arithmetic would wrap silently: magnitude *
        // base + digit fits exactly when magnitude <= (max - digit) / base. The loop goes on after
        // an overflow, so that a wrong character further on still makes the text no integer rather
        // than one too large.
        if (result.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base)
            result.overflow = true;
        else
            result.magnitude = result.magnitude * base + static_cast<unsigned>(digit);
    }
    *out = result;
    return true;
}

// A value of an integer type: decimal from 'min' to 'decimalMax', or hex up
// to 'hexMax', whose bits are taken as they are.
std::int32_t ParseIntegerValue(std::string_view text, ValueType type, std::int64_t min,
                               std::int64_t decimalMax, std::uint64_t hexMax)
{
    IntegerText number;
    const std::string typeName = TypeName(type);
    if (!SplitInteger(text, true, &number))
        throw BadInput(Quoted(text) + " is not " + Article(type) + typeName +
                       " (decimal, or hexadecimal after 0x)");
    if (number.hex) {
        if (number.overflow || number.magnitude > hexMax)
            throw BadInput(Quoted(text) + " does not fit " + Article(type) + typeName);
        // Hexadecimal gives a bit pattern, so the narrowing casts extend the sign from the type's
        // own width: 0xFF as a byte is -1, 0xFFFF as a short is -1, while 0xFF as a short stays
        // 255.
        std::uint32_t bits = static_cast<std::uint32_t>(number.magnitude);
        switch (type) {
        case ValueType::Byte:
            return static_cast<std::int8_t>(static_cast<std::uint8_t>(bits));
        case ValueType::Short:
            return static_cast<std::int16_t>(static_cast<std::uint16_t>(bits));
        default:
            return static_cast<std::int32_t>(bits);
        }
    }
    // 'min' is negated in 64 bits, where even the int minimum has a positive counterpart:
    // 2147483648. Comparing magnitudes thus lets "-2147483648" through and refuses "2147483648".
    bool fits = !number.overflow &&
                (number.negative ? number.magnitude <= static_cast<std::uint64_t>(-min)
                                 : number.magnitude <= static_cast<std::uint64_t>(decimalMax));
    if (!fits)
        throw BadInput(Quoted(text) + " does not fit " + Article(type) + typeName + " (" +
                       std::to_string(min) + ".." + std::to_string(decimalMax) + ")");
    std::int64_t value = number.negative ? -static_cast<std::int64_t>(number.magnitude)
                                         : static_cast<std::int64_t>(number.magnitude);
    // Decimal bytes may be written signed or unsigned, -128..255, and both spellings of a bit
    // pattern are stored as the same signed number: 200 becomes -56, just as "-56" and "0xC8" do.
    // SameBytes relies on this when it compares integers.
    if (type == ValueType::Byte)
        return static_cast<std::int8_t>(static_cast<std::uint8_t>(value & 0xFF));
    return static_cast<std::int32_t>(value);
}

// True when the number's digits before any exponent hold one that is not
// zero: such a text must not read as zero.
bool HasNonZeroDigit(std::string_view text)
{
    // Stops at the exponent because its digits say nothing about zero: "0e5" is truly zero,
    // "1e-999" is not.
    for (char c : text) {
        if (c == 'e' || c == 'E')
            break;
        if (c >= '1' && c <= '9')
            return true;
    }
    return false;
}

// Whether a decimal number's text (digits, an optional point and an
// optional exponent, as from_chars took it) is at least 1 in magnitude: a
// number out of a floating type's range is then too large for it, and
// otherwise too small.
bool AtLeastOne(std::string_view digits)
{
    if (!digits.empty() && digits[0] == '-')
        digits.remove_prefix(1);
    const std::size_t e = digits.find_first_of("eE");
    const std::string_view mantissa = digits.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view power = digits.substr(e + 1);
        const bool negative = !power.empty() && power[0] == '-';
        if (!power.empty() && (power[0] == '-' || power[0] == '+'))
            power.remove_prefix(1);
        for (char c : power)
            exponent = exponent > 100000000 ? exponent : exponent * 10 + (c - '0');
        exponent = negative ? -exponent : exponent;
    }
    // The power of ten of the first digit that is not zero.
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos)
        return false;
    const long long place = first < point ? static_cast<long long>(point - first) - 1
                                          : -static_cast<long long>(first - point);
    return place + exponent >= 0;
}

template <typename Float>
Float ParseFloating(std::string_view text, ValueType type)
{
    const std::string typeName = TypeName(type);
    const std::string bad =
        Quoted(text) + " is not a " + typeName + " (decimal or exponent notation, inf or nan)";
    // from_chars takes no plus sign, so it is taken off here; a second sign
    // after it is refused.
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+'))
            throw BadInput(bad);
    }
    Float value = 0;
    std::from_chars_result result =
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || result.ec == std::errc::invalid_argument ||
        result.ptr != digits.data() + digits.size())
        throw BadInput(bad);
    bool named = std::isinf(value) || std::isnan(value);
    if (named) {
        // Only the words themselves give inf or nan; a finite text that
        // rounds to infinity does not fit.
        char first = digits[digits[0] == '-' ? 1 : 0];
        if (first != 'i' && first != 'I' && first != 'n' && first != 'N')
            result.ec = std::errc::result_out_of_range;
    }
    if (result.ec == std::errc::result_out_of_range || (value == 0 && HasNonZeroDigit(digits)))
        throw BadInput(Quoted(text) +
                       (AtLeastOne(digits) ? " is too large for a " + typeName +
                                                 " (it would be infinite)"
                                           : " is too small for a " + typeName +
                                                 " (it would be 0)"));
    return value;
}

template <typename Float>
std::string FormatFloating(Float value)
{
    // Without a precision argument, to_chars gives the shortest text that reads back as the same
    // finite value: 0.1f prints as "0.1". The longest such double takes far fewer than 64
    // characters. No terminator is written, so the string ends at result.ptr.
    char text[64];
    std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

}  // namespace

// The digit's value, 0 to 15, or -1 for any other character.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The match is exact and case-sensitive: "Int" is refused.
ValueType ParseType(std::string_view text)
{
    for (const TypeRow &row : kTypes)
        if (text == row.name)
            return row.type;
    throw BadInput("unknown TYPE " + Quoted(text) + " (byte, short, int, float or double)");
}

const char *TypeName(ValueType type) { return Row(type).name; }

unsigned TypeWidth(ValueType type) { return Row(type).width; }

std::string Device::Describe() const
{
    return byName ? "device " + Quoted(name) : "device " + std::to_string(number);
}

Device ParseDevice(std::string_view text)
{
    Device device;
    constexpr std::string_view kNamePrefix = "name:";
    // The prefix is tested first, so it forces a name even where the rest looks like a number:
    // "name:5" is the device named "5", while "5" is device number 5.
    if (text.substr(0, kNamePrefix.size()) == kNamePrefix) {
        device.byName = true;
        device.name = std::string(text.substr(kNamePrefix.size()));
        if (device.name.empty())
            throw BadInput("DEVICE \"name:\" names no device");
        device.libraryName = device.name;
        return device;
    }
    if (text.empty())
        throw BadInput("DEVICE is empty");
    // A text that begins like a number must be one: a typing error then
    // stops here instead of going to the provider as a name.
    std::size_t first = text[0] == '-' || text[0] == '+' ? 1 : 0;
    // Only a digit, or a sign followed by a digit, commits the text to being a number; "-" and
    // "-abc" are names, while "12abc" is refused further down.
    if (first >= text.size() || !IsDigit(text[first])) {
        device.byName = true;
        device.name = std::string(text);
        device.libraryName = device.name;
        return device;
    }
    IntegerText number;
    if (!SplitInteger(text, true, &number))
        throw BadInput("DEVICE " + Quoted(text) + " is neither a device number nor a name (name:" +
                       std::string(text) + " names a device of that name)");
    // The limits of a signed 16-bit number. Hexadecimal counts as a plain magnitude here, not as
    // bits, so "0xFFFF" is 65535 and out of range, unlike a short value.
    bool fits = !number.overflow &&
                (number.negative ? number.magnitude <= 32768u : number.magnitude <= 32767u);
    if (!fits)
        throw BadInput("device number " + Quoted(text) + " is outside -32768..32767 (name:" +
                       std::string(text) + " names a device of that name)");
    device.number =
        static_cast<std::int16_t>(number.negative ? -static_cast<std::int32_t>(number.magnitude)
                                                  : static_cast<std::int32_t>(number.magnitude));
    return device;
}

// Takes no sign at all, so "+5" and "-0" are refused. 'max' is inclusive, and 'what' opens the
// error messages.
std::uint64_t ParseUnsigned(std::string_view text, std::uint64_t max, const char *what)
{
    IntegerText number;
    if (text.empty() || !SplitInteger(text, false, &number))
        throw BadInput(std::string(what) + " " + Quoted(text) +
                       " is not a number (decimal, or hexadecimal after 0x)");
    if (number.overflow || number.magnitude > max)
        throw BadInput(std::string(what) + " " + Quoted(text) + " is larger than " +
                       std::to_string(max));
    return number.magnitude;
}

std::uint32_t ParseOffset(std::string_view text)
{
    return static_cast<std::uint32_t>(ParseUnsigned(text, 0xFFFFFFFFu, "OFFSET"));
}

Value ParseValue(ValueType type, std::string_view text)
{
    Value value;
    value.type = type;
    switch (type) {
    case ValueType::Byte:
        value.integer = ParseIntegerValue(text, type, -128, 255, 0xFF);
        break;
    case ValueType::Short:
        value.integer = ParseIntegerValue(text, type, -32768, 32767, 0xFFFF);
        break;
    case ValueType::Int:
        value.integer = ParseIntegerValue(text, type, std::numeric_limits<std::int32_t>::min(),
                                          std::numeric_limits<std::int32_t>::max(), 0xFFFFFFFFu);
        break;
    case ValueType::Float:
        value.single = ParseFloating<float>(text, type);
        break;
    case ValueType::Double:
        value.real = ParseFloating<double>(text, type);
        break;
    }
    return value;
}

// Bytes print unsigned, so the stored -56 shows as 200; shorts and ints print signed. ParseValue
// accepts either form back as the same bits.
std::string FormatValue(const Value &value)
{
    switch (value.type) {
    case ValueType::Byte:
        return std::to_string(static_cast<std::uint8_t>(value.integer));
    case ValueType::Short:
    case ValueType::Int:
        return std::to_string(value.integer);
    case ValueType::Float:
        return FormatFloating(value.single);
    case ValueType::Double:
        return FormatFloating(value.real);
    }
    return std::string();
}

// Compares bits, not numbers: 0.0 and -0.0 differ, and a NaN equals another with the same bits,
// where == would say the opposite in both cases.
bool SameBytes(const Value &a, const Value &b)
{
    if (a.type != b.type)
        return false;
    switch (a.type) {
    case ValueType::Float:
        return std::memcmp(&a.single, &b.single, sizeof a.single) == 0;
    case ValueType::Double:
        return std::memcmp(&a.real, &b.real, sizeof a.real) == 0;
    default:
        return a.integer == b.integer;
    }
}

namespace {

struct TimeUnit {
    std::string_view name;  // "" stands for seconds
    std::uint64_t scale;    // the result's units in one of these
};

// What a length of time is measured in: the units it may be written in,
// how a message names them, and the result's own unit.
struct TimeUnits {
    const TimeUnit *units;
    std::size_t count;
    const char *written;     // the units and examples, for the message
    const char *resolution;  // the result's unit in words, "milliseconds"
    const char *symbol;      // and as a symbol, "ms"
    std::size_t wholeDigits; // the most digits before the point
};

// NUMBER[UNIT], at least one of the result's unit and at most `max` of
// them, with up to three decimals.
std::uint64_t ParseTimeLength(std::string_view text, std::uint64_t max, const char *what,
                              const TimeUnits &in)
{
    const std::string bad = std::string(what) + " " + Quoted(text) +
                            " is not a length of time (a number and " + in.written +
                            "; s when no unit is given)";
    std::size_t end = 0;
    while (end < text.size() && (IsDigit(text[end]) || text[end] == '.'))
        ++end;
    const std::string_view number = text.substr(0, end);
    const std::string_view unit = text.substr(end);
    std::uint64_t scale = 0;
    for (std::size_t i = 0; i < in.count; ++i)
        if (unit == in.units[i].name)
            scale = in.units[i].scale;
    if (scale == 0)
        throw BadInput(bad);
    const std::size_t dot = number.find('.');
    const std::string_view whole = number.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view() : number.substr(dot + 1);
    if (whole.empty() || (dot != std::string_view::npos && fraction.empty()) ||
        fraction.size() > 3 || fraction.find('.') != std::string_view::npos)
        throw BadInput(bad);
    const std::string tooLong = std::string(what) + " " + Quoted(text) + " is longer than " +
                                std::to_string(max) + " " + in.symbol;
    if (whole.size() > in.wholeDigits)
        throw BadInput(tooLong);
    // Thousandths of the unit, so that 1.5s and 0.25m are exact.
    std::uint64_t thousandths = 0;
    for (char c : whole)
        thousandths = thousandths * 10 + static_cast<unsigned>(c - '0');
    thousandths *= 1000;
    std::uint64_t fractionScale = 100;
    for (char c : fraction) {
        thousandths += static_cast<unsigned>(c - '0') * fractionScale;
        fractionScale /= 10;
    }
    // Beyond 64 bits in the result's thousandths: longer than any maximum.
    if (thousandths > UINT64_MAX / scale)
        throw BadInput(tooLong);
    const std::uint64_t scaled = thousandths * scale;
    if (scaled % 1000 != 0 || scaled == 0)
        throw BadInput(std::string(what) + " " + Quoted(text) + " is not a whole number of " +
                       in.resolution + " of at least 1 " + in.symbol);
    if (scaled / 1000 > max)
        throw BadInput(tooLong);
    return scaled / 1000;
}

constexpr TimeUnit kMillisecondUnits[] = {
    {"ms", 1}, {"", 1000}, {"s", 1000}, {"m", 60 * 1000}, {"h", 60 * 60 * 1000}};
constexpr TimeUnit kMicrosecondUnits[] = {{"us", 1},
                                          {"ms", 1000},
                                          {"", 1000 * 1000},
                                          {"s", 1000 * 1000},
                                          {"m", 60ull * 1000 * 1000},
                                          {"h", 60ull * 60 * 1000 * 1000}};

}  // namespace

std::uint64_t ParseDuration(std::string_view text, std::uint64_t maxMilliseconds, const char *what)
{
    static const TimeUnits kIn{kMillisecondUnits, std::size(kMillisecondUnits),
                               "ms, s, m or h: 250ms, 1.5s, 2m", "milliseconds", "ms", 9};
    return ParseTimeLength(text, maxMilliseconds, what, kIn);
}

std::uint64_t ParseDurationMicroseconds(std::string_view text, std::uint64_t maxMicroseconds,
                                        const char *what)
{
    static const TimeUnits kIn{kMicrosecondUnits, std::size(kMicrosecondUnits),
                               "us, ms, s, m or h: 500us, 250ms, 1.5s, 2m", "microseconds", "us",
                               7};
    return ParseTimeLength(text, maxMicroseconds, what, kIn);
}

std::string ParseVersionName(std::string_view text)
{
    const std::string bad = "version " + Quoted(text) +
                            " is not one to three numbers separated by dots, the first at "
                            "least 1 (such as 10.0.2)";
    int pieces = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view piece = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        IntegerText number;
        // Leading zeros and hexadecimal are refused, so each number has a single spelling. An
        // empty piece covers an empty text, "1..2" and a final dot.
        if (piece.empty() || !SplitInteger(piece, false, &number) || number.hex ||
            (piece.size() > 1 && piece[0] == '0'))
            throw BadInput(bad);
        if (number.overflow || number.magnitude > 2147483647u)
            throw BadInput(bad);
        if (pieces == 0 && number.magnitude == 0)
            throw BadInput(bad);
        if (++pieces > 3)
            throw BadInput(bad);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return std::string(text);
}

// Lays out 16 bytes a line: eight hexadecimal digits of offset, the bytes in two groups of eight,
// then the same bytes as text between bars. A length of zero gives an empty string.
std::string FormatDump(std::uint32_t offset, const unsigned char *bytes, std::size_t length)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t line = 0; line < length; line += 16) {
        char head[16];
        std::uint32_t at = offset + static_cast<std::uint32_t>(line);
        // Takes the highest four bits first: the shift runs from 28 down to 0, so 0x1A0 becomes
        // "000001a0".
        for (int i = 0; i < 8; ++i)
            head[i] = kHex[(at >> (28 - 4 * i)) & 0xF];
        out.append(head, 8);
        out += "  ";
        std::string text;
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 8)
                out += ' ';
            if (line + i < length) {
                unsigned char byte = bytes[line + i];
                out += kHex[byte >> 4];
                out += kHex[byte & 0xF];
                out += ' ';
                // Only printable ASCII is shown as itself; control characters and bytes from 0x7F
                // up become dots, so they cannot disturb the layout.
                text += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
            } else {
                // As wide as a byte and its space, so the text column of a short last line stays
                // in place.
                out += "   ";
            }
        }
        out += " |" + text + "|\n";
    }
    return out;
}

}  // namespace pelmora::tool
