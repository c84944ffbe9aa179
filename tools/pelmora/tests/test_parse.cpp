// The tool's parsers and formatting on their own: what each accepts and
// what it refuses, and that read's output reads back as the same bytes.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "parse.h"
#include "trace_summary.h"

namespace {

using namespace pelmora::tool;

// ParseType and TypeName are held to be inverses here: the text that gives a type is also the text
// the type prints. TypeWidth is the size in bytes, so int and float share 4.
TEST(ToolParse, TypesAreTheFiveLowerCaseNames)
{
    const struct {
        const char *text;
        ValueType type;
        unsigned width;
    } good[] = {{"byte", ValueType::Byte, 1},
                {"short", ValueType::Short, 2},
                {"int", ValueType::Int, 4},
                {"float", ValueType::Float, 4},
                {"double", ValueType::Double, 8}};
    for (const auto &c : good) {
        EXPECT_EQ(ParseType(c.text), c.type) << c.text;
        EXPECT_EQ(TypeWidth(c.type), c.width) << c.text;
        EXPECT_STREQ(TypeName(c.type), c.text);
    }
    // The match is exact. Neither letter case nor a trailing blank is forgiven, and longer words
    // that begin with a good name, such as "integer", do not pass as "int".
    for (const char *bad : {"", "Int", "INT", "long", "int ", "char", "integer"})
        EXPECT_THROW(ParseType(bad), BadInput) << bad;
}

TEST(ToolParse, DevicesAreNumbersInRangeOrNames)
{
    // A text that starts as a number has to be one, within -32768 to 32767; other text is a name.
    // The prefix "name:" forces a name, so "name:12" is the device called 12 and not number 12.
    // Only the first prefix is taken off: "name:name:" leaves "name:". A lone "-" has no digit
    // after its sign and stays a name.
    const struct {
        const char *text;
        bool byName;
        int number;
        const char *name;
    } good[] = {
        {"0", false, 0, ""},
        {"-32768", false, -32768, ""},
        {"32767", false, 32767, ""},
        {"+5", false, 5, ""},
        {"007", false, 7, ""},
        {"0x10", false, 16, ""},
        {"0x7FFF", false, 32767, ""},
        {"daq0", true, 0, "daq0"},
        {"name:12", true, 0, "12"},
        {"name:daq 1", true, 0, "daq 1"},
        {"-", true, 0, "-"},
        {"x12", true, 0, "x12"},
        {"name:name:", true, 0, "name:"},
    };
    for (const auto &c : good) {
        SCOPED_TRACE(c.text);
        Device device = ParseDevice(c.text);
        EXPECT_EQ(device.byName, c.byName);
        EXPECT_EQ(device.number, c.number);
        EXPECT_EQ(device.name, c.name);
    }
    // "12abc" and "1.5" begin with a digit, so they are refused rather than taken as names; a
    // mistyped number would otherwise go looking for a device of that name. Hexadecimal takes no
    // sign, and 0x8000 is 32768, one past the top, not a bit pattern for -32768.
    for (const char *bad : {"", "name:", "32768", "-32769", "0x8000", "99999999999999999999999",
                            "12abc", "1.5", "-0x10", "0x"})
        EXPECT_THROW(ParseDevice(bad), BadInput) << bad;
}

TEST(ToolParse, OffsetsAreDecimalOrHexadecimalUpTo32Bits)
{
    // A leading zero does not mean octal: "010" is 10, not 8. The limit is on the value and not on
    // the number of digits, so thirteen hexadecimal digits that come to 16 are accepted.
    const struct {
        const char *text;
        std::uint32_t offset;
    } good[] = {
        {"0", 0},    {"4294967295", 0xFFFFFFFFu}, {"0xFFFFFFFF", 0xFFFFFFFFu}, {"0XfF", 0xFF},
        {"010", 10}, {"0x0000000000010", 16}};
    for (const auto &c : good)
        EXPECT_EQ(ParseOffset(c.text), c.offset) << c.text;
    // "4294967296" is one past the largest 32-bit offset. "18446744073709551616" is 2 to the 64th,
    // which would come out as 0 if a 64-bit sum were allowed to wrap before the range check. Signs
    // are refused too, even "+1".
    for (const char *bad : {"", "-1", "+1", "4294967296", "0x100000000", "1.5", " 1", "1 ", "0x",
                            "0xg", "1e3", "18446744073709551616"})
        EXPECT_THROW(ParseOffset(bad), BadInput) << bad;
}

// One type's accepted texts with the bytes they give, and its refused ones.
struct IntegerCase {
    // The same bits can have three forms here: the text given, the signed integer held and the
    // text printed. For a Byte, "-1" is held as -1 and printed as "255".
    ValueType type;
    const char *text;
    std::int32_t value;  // as the signed type holds it
    const char *printed;
};

TEST(ToolParse, IntegerValuesTakeTheirTypesRangeAndHexBitPatterns)
{
    // Decimal Byte text may be signed or unsigned, -128 to 255, and prints unsigned. Short and Int
    // take only their signed range in decimal and print signed. Hexadecimal is a bit pattern of
    // the type's width, so Short "0x8000" gives -32768 although decimal "32768" is refused below.
    const IntegerCase good[] = {
        {ValueType::Byte, "0", 0, "0"},
        {ValueType::Byte, "255", -1, "255"},
        {ValueType::Byte, "-1", -1, "255"},
        {ValueType::Byte, "-128", -128, "128"},
        {ValueType::Byte, "127", 127, "127"},
        {ValueType::Byte, "0x80", -128, "128"},
        {ValueType::Byte, "+7", 7, "7"},
        {ValueType::Short, "-32768", -32768, "-32768"},
        {ValueType::Short, "32767", 32767, "32767"},
        {ValueType::Short, "0xFFFF", -1, "-1"},
        {ValueType::Short, "0x8000", -32768, "-32768"},
        {ValueType::Int, "-2147483648", std::numeric_limits<std::int32_t>::min(), "-2147483648"},
        {ValueType::Int, "2147483647", 2147483647, "2147483647"},
        {ValueType::Int, "0xFFFFFFFF", -1, "-1"},
        {ValueType::Int, "0x5A5A1234", 0x5A5A1234, "1515852340"},
    };
    for (const auto &c : good) {
        SCOPED_TRACE(std::string(TypeName(c.type)) + " " + c.text);
        Value value = ParseValue(c.type, c.text);
        // The integer is compared sign-extended: Byte "0x80" has to arrive as -128, not as 128.
        EXPECT_EQ(value.integer, c.value);
        EXPECT_EQ(FormatValue(value), c.printed);
        // What read prints, write takes back as the same value.
        EXPECT_EQ(ParseValue(c.type, FormatValue(value)).integer, c.value);
    }
    // Mostly the first value outside each range, together with hexadecimal one digit too wide for
    // the type. A sign in front of hexadecimal is refused, as are blanks, fractions and exponents,
    // even where the number meant would fit.
    const struct {
        ValueType type;
        const char *text;
    } bad[] = {
        {ValueType::Byte, "256"},        {ValueType::Byte, "-129"},
        {ValueType::Byte, "0x100"},      {ValueType::Byte, "1.0"},
        {ValueType::Byte, ""},           {ValueType::Byte, "-0x1"},
        {ValueType::Byte, "a"},          {ValueType::Short, "32768"},
        {ValueType::Short, "-32769"},    {ValueType::Short, "0x10000"},
        {ValueType::Int, "2147483648"},  {ValueType::Int, "-2147483649"},
        {ValueType::Int, "0x100000000"}, {ValueType::Int, "99999999999999999999"},
        {ValueType::Int, "1e3"},         {ValueType::Int, " 1"},
        {ValueType::Int, "--1"},         {ValueType::Int, "-"},
    };
    for (const auto &c : bad)
        EXPECT_THROW(ParseValue(c.type, c.text), BadInput)
            << TypeName(c.type) << " \"" << c.text << "\"";
}

TEST(ToolParse, FloatingValuesMustFitTheirType)
{
    // The expected values are doubles, so the Float rows spell out what the nearest float is
    // exactly. "3.4028235e38" lies slightly above the largest float but rounds to it, and "1e-45"
    // rounds up to the smallest denormal, about 1.4e-45.
    const struct {
        ValueType type;
        const char *text;
        double value;
    } good[] = {
        {ValueType::Float, "1.5", 1.5},
        {ValueType::Float, "+2", 2},
        {ValueType::Float, "-0", -0.0},
        {ValueType::Float, "3.4028235e38", 3.4028234663852886e38},
        {ValueType::Float, "1e-45", 1.401298464324817e-45},  // the smallest denormal
        {ValueType::Float, "inf", INFINITY},
        {ValueType::Float, "-inf", -INFINITY},
        {ValueType::Double, "1e308", 1e308},
        {ValueType::Double, "4.9e-324", 4.9406564584124654e-324},
        {ValueType::Double, "-1.25E+3", -1250},
        {ValueType::Double, "infinity", INFINITY},
    };
    for (const auto &c : good) {
        SCOPED_TRACE(std::string(TypeName(c.type)) + " " + c.text);
        Value value = ParseValue(c.type, c.text);
        // Widening a float to double is exact, so one comparison serves both types without a
        // tolerance.
        double got = c.type == ValueType::Float ? value.single : value.real;
        EXPECT_EQ(got, c.value);
        // Needed for the "-0" row: -0.0 and 0.0 compare equal, so the line above would let a lost
        // sign through.
        EXPECT_EQ(std::signbit(got), std::signbit(c.value));
    }
    // A NaN is unequal to itself, so it can't stand in the table above.
    EXPECT_TRUE(std::isnan(ParseValue(ValueType::Float, "nan").single));
    EXPECT_TRUE(std::isnan(ParseValue(ValueType::Double, "-nan").real));

    // "3.5e38" would fit a double but not a float. "1e-50" and "1e-400" would round to zero, and
    // that is refused rather than stored as 0. One leading "+" is allowed, as in "+2" above, but
    // not a second sign after it. Hexadecimal floats and a decimal comma are refused as well.
    const struct {
        ValueType type;
        const char *text;
    } bad[] = {
        {ValueType::Float, "1e39"},   {ValueType::Float, "3.5e38"},  {ValueType::Float, "1e-50"},
        {ValueType::Float, "abc"},    {ValueType::Float, ""},        {ValueType::Float, "1.5x"},
        {ValueType::Float, "0x1p3"},  {ValueType::Float, " 1"},      {ValueType::Float, "++1"},
        {ValueType::Float, "+-1"},    {ValueType::Float, "+"},       {ValueType::Float, "1,5"},
        {ValueType::Double, "1e309"}, {ValueType::Double, "1e-400"}, {ValueType::Double, "-"},
    };
    for (const auto &c : bad)
        EXPECT_THROW(ParseValue(c.type, c.text), BadInput)
            << TypeName(c.type) << " \"" << c.text << "\"";
}

TEST(ToolParse, AFloatingValueOutOfRangeSaysWhetherItIsTooLargeOrTooSmall)
{
    const std::string large = " is too large for a ", small = " is too small for a ";
    const struct {
        ValueType type;
        const char *text;
        std::string message;
    } cases[] = {
        {ValueType::Float, "1e39", "\"1e39\"" + large + "float (it would be infinite)"},
        {ValueType::Float, "-3.5e38", "\"-3.5e38\"" + large + "float (it would be infinite)"},
        {ValueType::Float, "340282357000000000000000000000000000000",
         "\"340282357000000000000000000000000000000\"" + large + "float (it would be infinite)"},
        {ValueType::Float, "1e-46", "\"1e-46\"" + small + "float (it would be 0)"},
        {ValueType::Float, "-0.00001e-41", "\"-0.00001e-41\"" + small + "float (it would be 0)"},
        {ValueType::Float, "123456e-51", "\"123456e-51\"" + small + "float (it would be 0)"},
        {ValueType::Double, "1000e306", "\"1000e306\"" + large + "double (it would be infinite)"},
        {ValueType::Double, "1e+99999999999", "\"1e+99999999999\"" + large +
                                                  "double (it would be infinite)"},
        {ValueType::Double, "1e-400", "\"1e-400\"" + small + "double (it would be 0)"},
        {ValueType::Double, "0.1e-323", "\"0.1e-323\"" + small + "double (it would be 0)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(TypeName(c.type)) + " " + c.text);
        try {
            ParseValue(c.type, c.text);
            ADD_FAILURE() << "taken";
        } catch (const BadInput &bad) {
            EXPECT_EQ(bad.what(), c.message);
        }
    }
}

// Builds a value from a bit pattern, prints it, parses the text and compares bytes. Bits must be
// as wide as Float, and type must name the same type as Float, because the type decides which
// member of Value is used.
template <typename Float, typename Bits>
void ExpectRoundTrip(ValueType type, Bits bits)
{
    Float value;
    std::memcpy(&value, &bits, sizeof value);
    // The bits of a NaN beyond its being one are not held to survive the trip through text, so NaN
    // patterns are left out.
    if (std::isnan(value))
        return;
    Value held;
    held.type = type;
    if constexpr (sizeof(Float) == 4)
        held.single = value;
    else
        held.real = value;
    const std::string text = FormatValue(held);
    Value back = ParseValue(type, text);
    // Compared as bytes and not with ==, so that -0.0 coming back as 0.0 counts as a failure.
    EXPECT_TRUE(SameBytes(back, held)) << text;
}

TEST(ToolParse, EveryFloatAndDoubleReadsBackAsTheSameBytes)
{
    // The fixed seed gives the same patterns on each run, so a failure can be repeated.
    std::mt19937_64 random(20261222);
    // In order: both zeros, the smallest and largest denormal, the smallest normal, the largest
    // finite value and its negative, the float nearest 0.1, and both infinities. Random patterns
    // would seldom hit these.
    const std::uint32_t floatEdges[] = {0x00000000u, 0x80000000u, 0x00000001u, 0x007FFFFFu,
                                        0x00800000u, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x3DCCCCCDu,
                                        0x7F800000u, 0xFF800000u};
    for (std::uint32_t bits : floatEdges)
        ExpectRoundTrip<float>(ValueType::Float, bits);
    const std::uint64_t doubleEdges[] = {0,
                                         0x8000000000000000ull,
                                         1,
                                         0x000FFFFFFFFFFFFFull,
                                         0x0010000000000000ull,
                                         0x7FEFFFFFFFFFFFFFull,
                                         0x3FB999999999999Aull,
                                         0x7FF0000000000000ull};
    for (std::uint64_t bits : doubleEdges)
        ExpectRoundTrip<double>(ValueType::Double, bits);
    // Random bit patterns, not random numbers, spread the values over the whole range of
    // exponents. The float takes the low 32 bits of its draw. About one float pattern in 256 is a
    // NaN or an infinity, so few draws are lost to the NaN check.
    for (int i = 0; i < 200000; ++i) {
        ExpectRoundTrip<float>(ValueType::Float, static_cast<std::uint32_t>(random()));
        ExpectRoundTrip<double>(ValueType::Double, static_cast<std::uint64_t>(random()));
    }
    // The shortest text that reads back, not the widest.
    Value tenth;
    // The type has to be set along with the matching member, since FormatValue goes by the type.
    // Nine digits would also read back, but would print 0.1f as 0.100000001.
    tenth.type = ValueType::Float;
    tenth.single = 0.1f;
    EXPECT_EQ(FormatValue(tenth), "0.1");
    tenth.type = ValueType::Double;
    tenth.real = 0.1;
    EXPECT_EQ(FormatValue(tenth), "0.1");
}

// Both halves are cases where == gives the opposite answer: it calls 0.0 and -0.0 equal, and a NaN
// different from itself.
TEST(ToolParse, SameBytesTellsSignedZerosApartAndANanFromItself)
{
    Value a, b;
    a.type = b.type = ValueType::Double;
    a.real = 0.0;
    b.real = -0.0;
    EXPECT_FALSE(SameBytes(a, b));
    a.real = b.real = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(SameBytes(a, b));
    // Values of different types count as different, whatever their members hold.
    b.type = ValueType::Float;
    EXPECT_FALSE(SameBytes(a, b));
}

TEST(ToolParse, DurationsAreWholeMillisecondsWithAUnit)
{
    // Without a unit the number is seconds, so "1.5" is 1500 ms. A fraction is fine as long as the
    // result is whole milliseconds: "0.25m" is 15000, while "1.5ms" and "1.2345" (1234.5 ms) are
    // refused below.
    const struct {
        const char *text;
        std::uint64_t ms;
    } good[] = {{"250ms", 250},  {"1.5", 1500}, {"1.5s", 1500},   {"2m", 120000},
                {"1h", 3600000}, {"0.001", 1},  {"0.25m", 15000}, {"3600", 3600000}};
    for (const auto &c : good)
        EXPECT_EQ(ParseDuration(c.text, 3600000, "TIME"), c.ms) << c.text;
    // The limit passed is one hour, 3600000 ms: "3600" above just meets it and "3601" is past it.
    // "99999999999999h" would overflow 64 bits when turned into milliseconds. Zero is refused, and
    // a decimal point needs digits on both sides.
    for (const char *bad : {"", "0", "0ms", "1.5ms", "1.2345", "abc", "5x", ".5", "5.", "-1",
                            "1.2.3", "3601", "2h", "99999999999999h", "1 s", "s"})
        EXPECT_THROW(ParseDuration(bad, 3600000, "TIME"), BadInput) << bad;
}

TEST(ToolParse, IntervalsTakeMicroseconds)
{
    const struct {
        const char *text;
        std::uint64_t us;
    } cases[] = {{"100us", 100}, {"1ms", 1000}, {"1.5ms", 1500}, {"0.25", 250000},
                 {"2m", 120000000}, {"1h", 3600000000}, {"0.001ms", 1}};
    for (const auto &c : cases)
        EXPECT_EQ(ParseDurationMicroseconds(c.text, 3600000000, "TIME"), c.us) << c.text;
    for (const char *bad : {"", "us", "0us", "0.5us", "1.2345ms", "1 us", "-1us", "1h1", "1.001h",
                            "10000000h", "1ns"})
        EXPECT_THROW(ParseDurationMicroseconds(bad, 3600000000, "TIME"), BadInput) << bad;
}

TEST(ToolParse, VersionNamesAreOneToThreePlainNumbers)
{
    // The name comes back as it was given: "1" is not filled out to "1.0.0".
    for (const char *good : {"1", "10.0.2", "99999.0.0", "2147483647", "1.0", "3.2147483647.0"})
        EXPECT_EQ(ParseVersionName(good), good);
    // The first number must be at least 1, while later ones may be 0. Leading zeros are refused,
    // so "1.02" can't stand beside "1.2" as another spelling. Each number ends at 2147483647.
    for (const char *bad : {"", "0", "0.1", "1.2.3.4", "01", "1.02", "1..2", "1.", ".1", "-1", "+1",
                            "1.x", "2147483648", "1 .2", "0x10"})
        EXPECT_THROW(ParseVersionName(bad), BadInput) << bad;
}

TEST(ToolParse, DumpLinesCarryTheOffsetSixteenBytesAndTheirText)
{
    // Twenty bytes make one full line and one of four: "Hello", then 0x7F, then 0xF0 up to 0xFD at
    // index 19.
    unsigned char bytes[20];
    for (int i = 0; i < 20; ++i)
        bytes[i] = static_cast<unsigned char>(i < 5 ? "Hello"[i] : (i == 5 ? 0x7F : 0xF0 + i - 6));
    // The dump starts at ffffffe0, so its second line sits at the very top of the 32-bit offsets.
    // The short line is padded to keep its text in the same column, and its text has only the four
    // characters that exist. 0x7F, the first code past the printable ones, shows as a dot.
    EXPECT_EQ(FormatDump(0xFFFFFFF0u - 16, bytes, 20),
              "ffffffe0  48 65 6c 6c 6f 7f f0 f1  f2 f3 f4 f5 f6 f7 f8 f9  |Hello...........|\n"
              "fffffff0  fa fb fc fd                                       |....|\n");
    // No bytes give no text at all, not a line with a bare offset.
    EXPECT_EQ(FormatDump(0, bytes, 0), "");
}

}  // namespace

namespace {

TEST(ParseTraceLine, TakesTimeFunctionAndStatusAndSkipsQuotedBlanks)
{
    using pelmora::tool::ParseTraceLine;
    using pelmora::tool::TraceLineFields;
    // The second row hides "status=1" and an escaped quote inside a quoted name; the real status,
    // -1005, comes after the closing quote. Other rows put text after the status, with or without
    // an equals sign, or end in a carriage return and line feed that must not spoil the number.
    const struct {
        const char *line;
        bool trace;
        const char *function;
        int status;
    } cases[] = {
        {"2026-12-22T18:59:04.177 tid=36 Pelmora_ReadInteger device=1 offset=16 value=42 status=0\r\n",
         true, "Pelmora_ReadInteger", 0},
        {"2026-12-22T18:59:04.177 tid=36 Pelmora_SharedMemorySizeByName device=\"a b status=1 \\\" c\" status=-1005",
         true, "Pelmora_SharedMemorySizeByName", -1005},
        {"2026-12-22T18:59:04.177 tid=36 Pelmora_Init status=-1001 message=\"Unable to find Dravex RT gaverth.dll file.\" setting=desktop",
         true, "Pelmora_Init", -1001},
        {"2026-12-22T18:59:04.177 tid=36 Pelmora_Init status=0 already-bound", true, "Pelmora_Init", 0},
        {"2026-12-22T18:59:04.177 tid=36 Pelmora_ReadInteger device=1", false, "", 0},     // no status
        {"2026-12-22T18:59:04.177 tid=36 Pelmora_ReadInteger status=x", false, "", 0},     // bad status
        {"2026-12-22 18:59:04.177 tid=36 Pelmora_ReadInteger status=0", false, "", 0},     // bad time
        {"2026-12-22T18:59:04.177 36 Pelmora_ReadInteger status=0", false, "", 0},         // no tid
        {"", false, "", 0},
    };
    for (const auto &c : cases) {
        // Made anew for each line, so that nothing from the line before can pass for this one's
        // result.
        TraceLineFields fields;
        EXPECT_EQ(ParseTraceLine(c.line, fields), c.trace) << c.line;
        // For a refused line only the return value is checked; what fields then holds is left
        // open.
        if (c.trace) {
            EXPECT_EQ(fields.function, c.function) << c.line;
            EXPECT_EQ(fields.status, c.status) << c.line;
            EXPECT_EQ(fields.time, "2026-12-22T18:59:04.177");
        }
    }
}

TEST(ParseTraceLine, ReadsTheOffsetInHexadecimalAndInTheDecimalOfOlderTraces)
{
    using pelmora::tool::ParseTraceLine;
    using pelmora::tool::TraceLineFields;
    const std::string head = "2026-12-22T18:59:04.177 tid=36 Pelmora_ReadInteger device=1 ";
    const struct {
        const char *words;
        bool trace;
        std::uint32_t offset;
    } cases[] = {
        {"offset=0x10 value=42 status=0", true, 16},
        {"offset=16 value=42 status=0", true, 16},
        {"offset=0x0 status=-1005", true, 0},
        {"offset=0xffffffff status=-1004", true, 0xffffffffu},
        {"offset=4294967295 status=-1004", true, 0xffffffffu},
        {"offset=0x100000000 status=-1004", false, 0},  // wider than an offset
        {"offset=0x status=0", false, 0},
        {"offset=0xg status=0", false, 0},
        {"offset=-1 status=0", false, 0},
        {"offset= status=0", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words);
        TraceLineFields fields;
        EXPECT_EQ(ParseTraceLine(head + c.words, fields), c.trace);
        if (c.trace) {
            EXPECT_TRUE(fields.hasOffset);
            EXPECT_EQ(fields.offset, c.offset);
        }
    }
    TraceLineFields size;
    ASSERT_TRUE(ParseTraceLine("2026-12-22T18:59:04.177 tid=36 Pelmora_SharedMemorySize device=1 "
                               "value=64 status=0", size));
    EXPECT_FALSE(size.hasOffset);
}

}  // namespace
