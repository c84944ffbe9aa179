// The pelmora tool's parsers of command-line values against references
// written from their documented rules: value types, devices, offsets and
// counts, values of every type, durations and run-time version names; the
// printed form of any value read back as the same bytes; the hexadecimal
// dump. Each parser takes the whole text or throws BadInput, never anything
// else. A version name the tool accepts must read in the library as the
// numbers written.
// Input: a byte choosing the parser, a byte of its parameter (the type, or
// which maximum), then the text (or, for a printed value, its bytes; for the
// dump, four bytes of the offset and the bytes).
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "parse.h"
#include "support/check.h"
#include "support/heap.h"
#include "version_table.h"

using namespace pelmora::tool;

namespace {

using Wide = unsigned __int128;
// Larger than any limit compared with a magnitude here, the highest being 2^64 - 1, so a number
// that has stopped growing still fails its range check.
constexpr Wide kHuge = Wide{1} << 100;  // past every range the parsers take

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for anything but a hexadecimal digit, which ReadInteger takes as a reason to refuse the
// whole text.
int Hex(char c)
{
    if (Digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decimal digits with a sign when allowed, or 0x and hexadecimal digits
// without one; at least one digit. The magnitude stops growing at kHuge.
struct Integer {
    // Kept apart from the magnitude, so "-0" is negative with magnitude 0 and the lowest value of
    // a signed range needs no special case.
    bool negative = false;
    bool hex = false;
    Wide magnitude = 0;
};
// Checks form only; the callers apply their own ranges to the magnitude. An empty text, a lone
// sign and a bare "0x" all give nullopt, the last because two characters are too few for the
// prefix and 'x' then fails as a decimal digit.
std::optional<Integer> ReadInteger(std::string_view text, bool sign)
{
    Integer n;
    if (sign && !text.empty() && (text[0] == '+' || text[0] == '-')) {
        n.negative = text[0] == '-';
        text.remove_prefix(1);
        // Without this test "-0x10" would lose its sign here and then pass as hexadecimal just
        // below.
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
            return std::nullopt;
    }
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        n.hex = true;
        text.remove_prefix(2);
    }
    if (text.empty())
        return std::nullopt;
    for (char c : text) {
        int digit = n.hex ? Hex(c) : (Digit(c) ? c - '0' : -1);
        if (digit < 0)
            return std::nullopt;
        // Growth stops but the loop goes on, so a bad character after a very long run of digits
        // still refuses the text. The last step starts below 2^100 and multiplies by at most 16,
        // which stays far inside 128 bits.
        if (n.magnitude < kHuge)
            n.magnitude = n.magnitude * (n.hex ? 16 : 10) + static_cast<unsigned>(digit);
    }
    return n;
}

// Turns a refusal into an empty optional, so that a parser's outcome can be compared with a
// reference's. Nothing but BadInput is caught: another exception leaves the fuzz target and ends
// the run as a failure.
template <typename Parse>
auto Refused(Parse parse) -> std::optional<decltype(parse())>
{
    try {
        return parse();
    } catch (const BadInput &refusal) {
        FUZZ_CHECK(std::strlen(refusal.what()) > 0, "a refusal that says nothing");
        return std::nullopt;
    }
}

void CheckType(std::string_view text)
{
    auto type = Refused([&] { return ParseType(text); });
    // The match is exact, so "Int" or "int " must be refused.
    const bool known = text == "byte" || text == "short" || text == "int" || text == "float" ||
                       text == "double";
    // The text is a view into the input with no terminating zero, hence the explicit length in the
    // format.
    FUZZ_CHECK(type.has_value() == known, "type \"%.*s\": %d", static_cast<int>(text.size()),
               text.data(), type.has_value());
    if (type)
        FUZZ_CHECK(text == TypeName(*type), "\"%.*s\" named %s", static_cast<int>(text.size()),
                   text.data(), TypeName(*type));
}

void CheckDevice(std::string_view text)
{
    auto device = Refused([&] { return ParseDevice(text); });
    std::optional<Device> expected;
    // Index of the first character after one optional sign. It decides between a number and a
    // name: "-5" is a number, while "-abc" and a lone "-" are names.
    const std::size_t first = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // The prefix is tested first, so "name:5" is a device called "5" and not number 5. "name:"
    // with nothing after it is refused.
    if (text.substr(0, 5) == "name:") {
        if (text.size() > 5)
            expected = Device{true, 0, std::string(text.substr(5))};
    } else if (text.empty()) {
    } else if (first >= text.size() || !Digit(text[first])) {
        // A text that starts like a number never falls back to a name: "12abc" goes to the next
        // branch, fails ReadInteger and is refused.
        expected = Device{true, 0, std::string(text)};
    } else if (auto n = ReadInteger(text, true)) {
        // The negative side reaches one further, so "-32768" is taken and "32768" is not.
        // Hexadecimal is held to the same limit and does not wrap to a negative number: "0x8000"
        // is refused.
        if (n->negative ? n->magnitude <= 32768 : n->magnitude <= 32767)
            expected = Device{false,
                              static_cast<std::int16_t>(n->negative ? -static_cast<int>(n->magnitude)
                                                                    : static_cast<int>(n->magnitude)),
                              ""};
    }
    FUZZ_CHECK(device.has_value() == expected.has_value(), "device \"%.*s\": %s",
               static_cast<int>(text.size()), text.data(),
               device ? device->Describe().c_str() : "refused");
    // The check above has settled that both sides hold a value, so expected can be dereferenced
    // here.
    if (device)
        FUZZ_CHECK(device->byName == expected->byName && device->number == expected->number &&
                       device->name == expected->name,
                   "\"%.*s\" read as %s", static_cast<int>(text.size()), text.data(),
                   device->Describe().c_str());
}

// The top bit of the parameter byte selects ParseOffset with its fixed 32-bit limit; otherwise the
// byte picks a maximum for ParseUnsigned.
void CheckUnsigned(std::string_view text, std::uint8_t which)
{
    // Edges of the common widths, one value past 32 bits, and 0, under which nothing but zero
    // passes.
    static constexpr std::uint64_t kMaxima[] = {0, 1, 255, 0xFFFF, 0xFFFFFFFF, 0x100000000,
                                                std::numeric_limits<std::uint64_t>::max()};
    const std::uint64_t max = kMaxima[which % (sizeof kMaxima / sizeof kMaxima[0])];
    auto value = which & 0x80 ? Refused([&] { return std::uint64_t{ParseOffset(text)}; })
                              : Refused([&] { return ParseUnsigned(text, max, "COUNT"); });
    const std::uint64_t limit = which & 0x80 ? 0xFFFFFFFF : max;
    // No sign is allowed, so "+1" and "-0" are refused in both modes.
    auto n = ReadInteger(text, false);
    const bool fits = n && n->magnitude <= limit;
    FUZZ_CHECK(value.has_value() == fits, "\"%.*s\" up to %llu: %d", static_cast<int>(text.size()),
               text.data(), static_cast<unsigned long long>(limit), value.has_value());
    // The magnitude is within a 64-bit limit by now, so narrowing it loses nothing.
    if (value)
        FUZZ_CHECK(*value == static_cast<std::uint64_t>(n->magnitude), "\"%.*s\" read as %llu",
                   static_cast<int>(text.size()), text.data(),
                   static_cast<unsigned long long>(*value));
}

// What the C library reads from a float's text, as the tool's rules take
// it: an optional plus sign, then what the shortest-form parser reads (no
// white space, no hexadecimal), the whole text.
template <typename Float>
std::optional<Float> ReadFloating(std::string_view text)
{
    // The plus sign is dropped before conversion, so a second sign has to be refused here: "+-1"
    // would otherwise be read as -1.
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text[0] == '+' || text[0] == '-'))
            return std::nullopt;
    }
    // The body is the text without its minus sign. It serves the tests of form, while the
    // conversion below gets the sign too, so that "-0" keeps it.
    std::string_view body = text.substr(!text.empty() && text[0] == '-' ? 1 : 0);
    // These are forms strtod would accept or skip over, such as " 1" and "0x1p3", and they must be
    // ruled out before it is called.
    if (body.empty() || std::isspace(static_cast<unsigned char>(body[0])) || body[0] == '+' ||
        body[0] == '-' ||
        (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')))
        return std::nullopt;
    const std::string s(text);
    char *end = nullptr;
    Float value;
    if constexpr (sizeof(Float) == sizeof(float))
        value = std::strtof(s.c_str(), &end);
    else
        value = std::strtod(s.c_str(), &end);
    // A partial read is a refusal. This also covers a zero byte inside the text: the conversion
    // stops there, short of the string's full size.
    if (end != s.c_str() + s.size())
        return std::nullopt;
    // An infinity is legitimate when the text spells it out, as in "inf", but not when it comes
    // from overflow, as in "1e999".
    const bool word = body[0] == 'i' || body[0] == 'I' || body[0] == 'n' || body[0] == 'N';
    if (std::isinf(value) && !word)
        return std::nullopt;  // a finite text that rounds to infinity
    // Digits of the exponent must not count: "0e5" is a true zero and is taken, while "1e-999" has
    // a non-zero digit before the 'e' and is refused.
    bool nonZeroDigit = false;
    for (char c : body.substr(0, body.find_first_of("eE")))
        nonZeroDigit |= c >= '1' && c <= '9';
    if (value == 0 && nonZeroDigit)
        return std::nullopt;  // a non-zero text that rounds to zero
    return value;
}

// Two NaNs match when their signs do, whatever their payloads. Other values are compared by bytes,
// which tells -0 from +0 where == would not.
template <typename Float>
bool SameFloat(Float a, Float b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::optional<Value> ExpectedValue(ValueType type, std::string_view text)
{
    Value v;
    v.type = type;
    if (type == ValueType::Float) {
        auto f = ReadFloating<float>(text);
        if (!f)
            return std::nullopt;
        v.single = *f;
        return v;
    }
    if (type == ValueType::Double) {
        auto d = ReadFloating<double>(text);
        if (!d)
            return std::nullopt;
        v.real = *d;
        return v;
    }
    // Decimal and hexadecimal have separate upper limits because hexadecimal gives the bit
    // pattern: for a short "0xFFFF" is taken as -1, while decimal "40000" is refused. A byte also
    // takes decimal up to 255.
    struct Range {
        long long min, max;
        Wide hexMax;
    };
    const Range range = type == ValueType::Byte    ? Range{-128, 255, 0xFF}
                        : type == ValueType::Short ? Range{-32768, 32767, 0xFFFF}
                                                   : Range{INT32_MIN, INT32_MAX, 0xFFFFFFFF};
    auto n = ReadInteger(text, true);
    if (!n)
        return std::nullopt;
    std::uint32_t bits;
    if (n->hex) {
        if (n->magnitude > range.hexMax)
            return std::nullopt;
        bits = static_cast<std::uint32_t>(n->magnitude);
    } else {
        // The lower limit is negated as a long long, so even INT32_MIN becomes 2147483648 without
        // overflow.
        if (n->magnitude > static_cast<Wide>(n->negative ? -range.min : range.max))
            return std::nullopt;
        long long value = n->negative ? -static_cast<long long>(n->magnitude)
                                      : static_cast<long long>(n->magnitude);
        bits = static_cast<std::uint32_t>(value);
    }
    // Narrowing to the type's width and widening again extends the sign: for a byte "200" gives
    // bits 0xC8 and is stored as -56, the same as "-56".
    v.integer = type == ValueType::Byte    ? static_cast<std::int8_t>(bits)
                : type == ValueType::Short ? static_cast<std::int16_t>(bits)
                                           : static_cast<std::int32_t>(bits);
    return v;
}

// Compares the one member that the type uses, since the other members carry no meaning for it.
bool SameValue(const Value &a, const Value &b)
{
    if (a.type != b.type)
        return false;
    if (a.type == ValueType::Float)
        return SameFloat(a.single, b.single);
    if (a.type == ValueType::Double)
        return SameFloat(a.real, b.real);
    return a.integer == b.integer;
}

// Depends on the five value types being numbered 0 to 4; a new type needs the divisor changed, and
// a case in CheckBitPattern.
ValueType TypeOf(std::uint8_t b) { return static_cast<ValueType>(b % 5); }

// What `read` prints `write` takes again: the same bytes, and a NaN as the
// default quiet NaN of its sign.
void CheckPrinted(const Value &value)
{
    const std::string text = FormatValue(value);
    auto again = Refused([&] { return ParseValue(value.type, text); });
    FUZZ_CHECK(again.has_value(), "%s printed as \"%s\", which is refused", TypeName(value.type),
               text.c_str());
    // The payload of a NaN does not survive printing, so the result is held to the exact bits of
    // the default quiet NaN and not to the original's.
    if (value.type == ValueType::Float && std::isnan(value.single)) {
        float quiet = std::copysign(std::numeric_limits<float>::quiet_NaN(), value.single);
        FUZZ_CHECK(std::memcmp(&again->single, &quiet, sizeof quiet) == 0, "\"%s\"", text.c_str());
    } else if (value.type == ValueType::Double && std::isnan(value.real)) {
        double quiet = std::copysign(std::numeric_limits<double>::quiet_NaN(), value.real);
        FUZZ_CHECK(std::memcmp(&again->real, &quiet, sizeof quiet) == 0, "\"%s\"", text.c_str());
    } else {
        FUZZ_CHECK(SameBytes(*again, value), "%s printed as \"%s\" reads back otherwise",
                   TypeName(value.type), text.c_str());
    }
}

void CheckValue(ValueType type, std::string_view text)
{
    auto value = Refused([&] { return ParseValue(type, text); });
    auto expected = ExpectedValue(type, text);
    FUZZ_CHECK(value.has_value() == expected.has_value(), "%s \"%.*s\": %s", TypeName(type),
               static_cast<int>(text.size()), text.data(), value ? "taken" : "refused");
    if (!value)
        return;
    FUZZ_CHECK(SameValue(*value, *expected), "%s \"%.*s\" read as \"%s\"", TypeName(type),
               static_cast<int>(text.size()), text.data(), FormatValue(*value).c_str());
    // A value that came from text must also survive being printed and read again.
    CheckPrinted(*value);
}

// Builds a value straight from input bytes, so that it reaches patterns that are hard to hit by
// text, such as NaNs with odd payloads and subnormals. Missing bytes count as zero and those past
// eight are ignored.
void CheckBitPattern(ValueType type, const std::uint8_t *bytes, std::size_t size)
{
    std::uint8_t raw[8] = {};
    std::memcpy(raw, bytes, std::min(size, sizeof raw));
    Value value;
    value.type = type;
    switch (type) {
    case ValueType::Byte: value.integer = static_cast<std::int8_t>(raw[0]); break;
    // Goes through a 16-bit variable so that the sign extends into the wider member: bytes FF FF
    // give -1, not 65535.
    case ValueType::Short: {
        std::int16_t s;
        std::memcpy(&s, raw, sizeof s);
        value.integer = s;
        break;
    }
    case ValueType::Int: std::memcpy(&value.integer, raw, sizeof value.integer); break;
    case ValueType::Float: std::memcpy(&value.single, raw, sizeof value.single); break;
    case ValueType::Double: std::memcpy(&value.real, raw, sizeof value.real); break;
    }
    CheckPrinted(value);
}

void CheckDuration(std::string_view text, std::uint8_t which)
{
    static constexpr std::uint64_t kMaxima[] = {1, 1000, 86400000, 0xFFFFFFFF,
                                                std::numeric_limits<std::uint64_t>::max()};
    const std::uint64_t max = kMaxima[which % (sizeof kMaxima / sizeof kMaxima[0])];
    auto ms = Refused([&] { return ParseDuration(text, max, "INTERVAL"); });

    // Digits, maybe a dot and one to three more, then ms, s, m, h or no
    // unit (seconds); whole milliseconds, at least 1 and at most max. A
    // whole part of more than nine digits is refused as too long, leading
    // zeros and all.
    std::optional<std::uint64_t> expected;
    // Splits the text at the first character that is neither digit nor dot. All the rest is the
    // unit, so "5 s" has the unit " s", which matches none and gives scale 0, a refusal.
    std::size_t end = text.find_first_not_of("0123456789.");
    const std::string_view number = text.substr(0, end);
    const std::string_view unit = end == std::string_view::npos ? "" : text.substr(end);
    const Wide scale = unit == "ms" ? 1 : unit.empty() || unit == "s" ? 1000
                                      : unit == "m"                  ? 60000
                                      : unit == "h"                  ? 3600000
                                                                     : 0;
    const std::size_t dot = number.find('.');
    const std::string_view whole = number.substr(0, dot);
    // "1." and "1" both give an empty fraction; the test below tells them apart by whether a dot
    // was found. In "1.2.3" the fraction is "2.3", refused for its second dot.
    const std::string_view fraction = dot == std::string_view::npos ? "" : number.substr(dot + 1);
    if (scale != 0 && !whole.empty() && whole.size() <= 9 &&
        (dot == std::string_view::npos || (!fraction.empty() && fraction.size() <= 3 &&
                                           fraction.find('.') == std::string_view::npos))) {
        Wide thousandths = 0;
        for (char c : whole)
            thousandths = thousandths * 10 + static_cast<unsigned>(c - '0');
        // Padding on the right gives the digits their place value: "5" becomes "500". The length
        // test above keeps 3 - fraction.size() from wrapping round.
        std::string padded = std::string(fraction) + std::string(3 - fraction.size(), '0');
        thousandths = thousandths * 1000 + static_cast<unsigned>(std::atoi(padded.c_str()));
        // "1.5" gives 1500 thousandths, times 1000 is 1500000, which is 1500 ms. "1.5ms" gives
        // 1500, not a multiple of 1000, so it is refused.
        const Wide micro = thousandths * scale;  // thousandths of a millisecond
        if (micro % 1000 == 0 && micro >= 1000 && micro / 1000 <= max)
            expected = static_cast<std::uint64_t>(micro / 1000);
    }
    // Compares the optionals themselves: both empty, or both holding the same number. The -1 in
    // the message stands for a refusal.
    FUZZ_CHECK(ms == expected, "\"%.*s\" up to %llu ms: %lld, expected %lld",
               static_cast<int>(text.size()), text.data(), static_cast<unsigned long long>(max),
               ms ? static_cast<long long>(*ms) : -1LL,
               expected ? static_cast<long long>(*expected) : -1LL);
}

void CheckVersionName(std::string_view text)
{
    auto name = Refused([&] { return ParseVersionName(text); });
    std::vector<long long> numbers;
    bool ok = true;
    std::size_t start = 0;
    // Takes one dotted piece per turn and stops at the first bad one. A trailing dot, as in "1.",
    // leaves start at the end of the text, where the empty piece is refused.
    while (ok) {
        std::size_t dot = text.find('.', start);
        std::string_view piece = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Ten digits are enough for 2147483647 and few enough that atoll cannot overflow. A
        // leading zero is refused, but "0" alone is a valid piece.
        ok = !piece.empty() && piece.size() <= 10 && piece.find_first_not_of("0123456789") ==
                                                         std::string_view::npos &&
             (piece.size() == 1 || piece[0] != '0');
        if (ok) {
            numbers.push_back(std::atoll(std::string(piece).c_str()));
            ok = numbers.back() <= 2147483647 && numbers.size() <= 3;
        }
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    // The order matters: an empty text leaves the vector empty, and ok is then false before
    // numbers[0] is read.
    ok = ok && numbers[0] >= 1;
    FUZZ_CHECK(name.has_value() == ok, "version \"%.*s\": %s", static_cast<int>(text.size()),
               text.data(), name ? "taken" : "refused");
    if (!name)
        return;
    FUZZ_CHECK(*name == text, "\"%.*s\" given back as \"%s\"", static_cast<int>(text.size()),
               text.data(), name->c_str());
    // The library reads the same numbers from the subkey name.
    fuzz::InstallHeap();
    // Parts left out count as zero, so "2.1" must read in the library as 2.1.0.
    numbers.resize(3, 0);
    pelmora::VersionEntry row{};
    FUZZ_CHECK(pelmora::ParseVersionName(name->c_str(), row) == 0 && row.major == numbers[0] &&
                   row.minor == numbers[1] && row.patch == numbers[2],
               "the library reads \"%s\" as %d.%d.%d", name->c_str(), row.major, row.minor,
               row.patch);
}

void CheckDump(const std::uint8_t *data, std::size_t size)
{
    std::uint32_t offset = 0;
    // The offset is read high byte first, 01 02 03 04 giving 0x01020304, and bytes missing from a
    // short input count as zero.
    for (int i = 0; i < 4; ++i)
        offset = offset << 8 | (size > 0 ? (--size, *data++) : 0);
    size = std::min<std::size_t>(size, 4096);
    std::string expected;
    for (std::size_t line = 0; line < size; line += 16) {
        char text[96];
        // The sum is cut to 32 bits, so the printed offset wraps: after a line at fffffff8 comes
        // 00000008.
        std::snprintf(text, sizeof text, "%08x  ", static_cast<unsigned>(offset + line));
        expected += text;
        std::string column;
        for (std::size_t i = 0; i < 16; ++i) {
            // An extra space parts the two groups of eight, and it is added on a short line too.
            expected += i == 8 ? " " : "";
            if (line + i < size) {
                std::snprintf(text, sizeof text, "%02x ", data[line + i]);
                expected += text;
                column += std::isprint(data[line + i]) ? static_cast<char>(data[line + i]) : '.';
            } else {
                // Blanks as wide as a printed byte keep the text column aligned on a short last
                // line. The column itself is not padded, so its closing bar follows the last
                // character.
                expected += "   ";
            }
        }
        expected += " |" + column + "|\n";
    }
    // With no bytes left after the offset, the expected text is empty and the dump must be too.
    const std::string dump = FormatDump(offset, data, size);
    FUZZ_CHECK(dump == expected, "the dump of %zu bytes at 0x%x:\n%s", size, offset, dump.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::uint8_t which = data[0];
    // Taken from the input even for the parsers that ignore it, so the text starts at the same
    // place for every choice.
    const std::uint8_t parameter = data[1];
    const std::string_view text(reinterpret_cast<const char *>(data + 2), size - 2);
    switch (which % 8) {
    case 0: CheckType(text); break;
    case 1: CheckDevice(text); break;
    case 2: CheckUnsigned(text, parameter); break;
    case 3: CheckValue(TypeOf(parameter), text); break;
    case 4: CheckBitPattern(TypeOf(parameter), data + 2, size - 2); break;
    case 5: CheckDuration(text, parameter); break;
    case 6: CheckVersionName(text); break;
    default: CheckDump(data + 2, size - 2); break;
    }
    return 0;
}
