// The config file's parser: one pass over the text, line by line, with no
// allocation, so that the simulator DLL can run it while it loads.
#include "config.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace pelmora {
namespace sim {
namespace {

const char kDataFolderKeyword[] = "data-folder";
const char kLineForm[] = "a line is NUMBER NAME SIZE, or data-folder PATH";
// A quoted token in a message: 32 bytes of it, each at most 4 bytes as an
// escape, the quotes and the dots.
constexpr size_t kShownMax = 32 * 4 + 8;

struct Span {
    const char *begin;
    const char *end;
    size_t size() const { return static_cast<size_t>(end - begin); }
    bool empty() const { return begin == end; }
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsControl(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
}

// Skips blanks, then takes the next run of bytes that are neither blank nor
// the start of a comment.
Span NextToken(const char **cursor, const char *end)
{
    const char *p = *cursor;
    while (p != end && IsBlank(*p))
        ++p;
    const char *begin = p;
    while (p != end && !IsBlank(*p) && *p != '#')
        ++p;
    *cursor = p;
    return Span{begin, p};
}

// The length of the UTF-8 sequence at p (before end) and its code point;
// 0 when the bytes there are not UTF-8 (overlong forms and surrogates
// included).
size_t DecodeUtf8(const char *p, const char *end, unsigned *codePoint)
{
    const unsigned char lead = static_cast<unsigned char>(*p);
    size_t length;
    unsigned value;
    unsigned minimum;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1Fu, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0Fu, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07u, minimum = 0x10000;
    } else {
        return 0;
    }
    if (static_cast<size_t>(end - p) < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(p[i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3Fu);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *codePoint = value;
    return length;
}

// Characters that look like nothing or like a space: a message names them.
bool IsInvisible(unsigned codePoint)
{
    return codePoint == 0xA0 || codePoint == 0xAD || codePoint == 0xFEFF ||
           (codePoint >= 0x2000 && codePoint <= 0x200F) || codePoint == 0x2028 ||
           codePoint == 0x2029 || codePoint == 0x202F || codePoint == 0x205F ||
           codePoint == 0x2060 || codePoint == 0x3000;
}

// A token for a message: quoted, shortened when it is long, with invisible
// characters as \uXXXX and bytes that are not UTF-8 as \xNN.
const char *Quote(Span token, char *buffer, size_t size)
{
    const size_t kShown = 32;  // bytes of the token
    const char *stop = token.size() > kShown ? token.begin + kShown : token.end;
    size_t used = 0;
    auto put = [&](const char *text, size_t length) {
        if (used + length < size) {
            memcpy(buffer + used, text, length);
            used += length;
        }
    };
    put("'", 1);
    for (const char *p = token.begin; p < stop;) {
        unsigned codePoint = 0;
        size_t length = DecodeUtf8(p, token.end, &codePoint);
        char escape[12];
        if (length == 0) {
            snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(*p));
            put(escape, 4);
            ++p;
        } else if (IsInvisible(codePoint)) {
            snprintf(escape, sizeof escape, "\\u%04X", codePoint);
            put(escape, 6);
            p += length;
        } else {
            put(p, length);
            p += length;
        }
    }
    if (stop != token.end)
        put("...", 3);
    put("'", 1);
    if (size > 0)
        buffer[used < size ? used : size - 1] = '\0';
    return buffer;
}

bool Fail(ConfigError *error, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

bool Fail(ConfigError *error, int line, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    error->line = line;
    vsnprintf(error->reason, sizeof error->reason, format, args);
    va_end(args);
    return false;
}

// Decimal with an optional sign; false when the token is not one. Values
// far out of range are clamped, which keeps them out of range.
bool ParseDecimal(Span token, long long *value)
{
    const char *p = token.begin;
    bool negative = false;
    if (p != token.end && (*p == '-' || *p == '+'))
        negative = *p++ == '-';
    if (p == token.end)
        return false;
    long long result = 0;
    for (; p != token.end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        if (result < (1LL << 40))
            result = result * 10 + (*p - '0');
    }
    *value = negative ? -result : result;
    return true;
}

// Decimal, or hexadecimal after 0x or 0X; no sign.
bool ParseSize(Span token, unsigned long long *value)
{
    const char *p = token.begin;
    unsigned base = 10;
    if (token.size() > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (p == token.end)
        return false;
    unsigned long long result = 0;
    for (; p != token.end; ++p) {
        unsigned digit;
        if (*p >= '0' && *p <= '9')
            digit = static_cast<unsigned>(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            digit = static_cast<unsigned>(*p - 'a' + 10);
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            digit = static_cast<unsigned>(*p - 'A' + 10);
        else
            return false;
        if (result < (1ULL << 40))
            result = result * base + digit;
    }
    *value = result;
    return true;
}

bool EqualsKeyword(Span token, const char *keyword)
{
    size_t length = strlen(keyword);
    if (token.size() != length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        char c = token.begin[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != keyword[i])
            return false;
    }
    return true;
}

// State of one parse: the result so far and where each entry came from, for
// the messages about duplicates.
struct Parse {
    Config *config;
    ConfigError *error;
    int deviceLines[kDeviceMax];
    unsigned long long totalSize;
};

bool ParseDeviceLine(Parse *parse, int line, Span number, const char *cursor, const char *end)
{
    char shown[kShownMax];
    long long value;
    if (!ParseDecimal(number, &value))
        return Fail(parse->error, line, "%s is neither a device number nor an entry (%s)",
                    Quote(number, shown, sizeof shown), kLineForm);
    if (value < kDeviceNumberMin || value > kDeviceNumberMax)
        return Fail(parse->error, line, "device number %s is out of range (%d to %d)",
                    Quote(number, shown, sizeof shown), kDeviceNumberMin, kDeviceNumberMax);

    Span name = NextToken(&cursor, end);
    if (name.empty())
        return Fail(parse->error, line, "device %lld has no name and no size (%s)", value,
                    kLineForm);
    if (name.size() > kNameMax)
        return Fail(parse->error, line, "device name %s is longer than %u bytes",
                    Quote(name, shown, sizeof shown), static_cast<unsigned>(kNameMax));

    Span sizeToken = NextToken(&cursor, end);
    if (sizeToken.empty())
        return Fail(parse->error, line, "device %lld has no size (%s)", value, kLineForm);
    unsigned long long size;
    if (!ParseSize(sizeToken, &size))
        return Fail(parse->error, line, "size %s is not a number (decimal, or hexadecimal after 0x)",
                    Quote(sizeToken, shown, sizeof shown));
    if (size < kDeviceSizeMin || size > kDeviceSizeMax)
        return Fail(parse->error, line, "size %s is out of range (%u to %u bytes)",
                    Quote(sizeToken, shown, sizeof shown), kDeviceSizeMin, kDeviceSizeMax);

    Span extra = NextToken(&cursor, end);
    if (!extra.empty())
        return Fail(parse->error, line, "unexpected %s after the size (%s)",
                    Quote(extra, shown, sizeof shown), kLineForm);

    Config *config = parse->config;
    for (int i = 0; i < config->deviceCount; ++i) {
        const Device &other = config->devices[i];
        if (other.number == value)
            return Fail(parse->error, line, "device number %lld is already on line %d", value,
                        parse->deviceLines[i]);
        if (strlen(other.name) == name.size() && memcmp(other.name, name.begin, name.size()) == 0)
            return Fail(parse->error, line, "device name %s is already on line %d",
                        Quote(name, shown, sizeof shown), parse->deviceLines[i]);
    }
    if (config->deviceCount == kDeviceMax)
        return Fail(parse->error, line, "more than %d devices", kDeviceMax);
    parse->totalSize += size;
    if (parse->totalSize > kTotalSizeMax)
        return Fail(parse->error, line, "the devices' sizes add up to more than %u bytes",
                    kTotalSizeMax);

    Device &device = config->devices[config->deviceCount];
    device.number = static_cast<int>(value);
    memcpy(device.name, name.begin, name.size());
    device.name[name.size()] = '\0';
    device.size = static_cast<unsigned int>(size);
    device.line = line;
    parse->deviceLines[config->deviceCount++] = line;
    return true;
}

// The path runs to the end of the line or to a '#', without the blanks
// around it; in double quotes it runs to the closing quote.
bool ParseDataFolderLine(Parse *parse, int line, const char *cursor, const char *end)
{
    Config *config = parse->config;
    if (config->dataFolderLine != 0)
        return Fail(parse->error, line, "a second data-folder line (the first is line %d)",
                    config->dataFolderLine);
    while (cursor != end && IsBlank(*cursor))
        ++cursor;
    Span path;
    if (cursor != end && *cursor == '"') {
        const char *close = static_cast<const char *>(memchr(cursor + 1, '"', end - cursor - 1));
        if (close == nullptr)
            return Fail(parse->error, line, "the data-folder path has no closing quote");
        path = Span{cursor + 1, close};
        Span extra = NextToken(&(cursor = close + 1), end);
        if (!extra.empty()) {
            char shown[kShownMax];
            return Fail(parse->error, line, "unexpected %s after the quoted path",
                        Quote(extra, shown, sizeof shown));
        }
    } else {
        const char *stop = cursor;
        while (stop != end && *stop != '#')
            ++stop;
        while (stop != cursor && IsBlank(stop[-1]))
            --stop;
        path = Span{cursor, stop};
    }
    if (path.empty())
        return Fail(parse->error, line, "data-folder names no path");
    if (path.size() >= kPathMax)
        return Fail(parse->error, line, "the data-folder path is longer than %u bytes",
                    static_cast<unsigned>(kPathMax - 1));
    memcpy(config->dataFolder, path.begin, path.size());
    config->dataFolder[path.size()] = '\0';
    config->dataFolderLine = line;
    return true;
}

bool ParseLine(Parse *parse, int line, const char *begin, const char *end)
{
    // A control character is refused, in a comment too: a name or a path
    // holding one could not be typed back, and a stray one hints at a file
    // that is not text.
    for (const char *p = begin; p != end; ++p) {
        if (*p == '\r')
            return Fail(parse->error, line,
                        "CR line ends: a line ends in CR alone; save the file with LF or CR LF "
                        "line ends");
        if (IsControl(*p))
            return Fail(parse->error, line, "control character 0x%02X in the line",
                        static_cast<unsigned char>(*p));
    }
    const char *cursor = begin;
    Span first = NextToken(&cursor, end);
    if (first.empty())
        return true;  // blank, or only a comment
    if (EqualsKeyword(first, kDataFolderKeyword))
        return ParseDataFolderLine(parse, line, cursor, end);
    return ParseDeviceLine(parse, line, first, cursor, end);
}

}  // namespace

bool ParseConfig(const char *text, size_t length, Config *config, ConfigError *error)
{
    memset(config, 0, sizeof *config);
    error->line = 0;
    error->reason[0] = '\0';
    if (text == nullptr || length == 0)  // no pointer arithmetic on null
        return Fail(error, 0, "the file lists no device (%s)", kLineForm);
    const char *p = text;
    const char *end = text + length;
    if (length >= 2 && ((p[0] == '\xFF' && p[1] == '\xFE') || (p[0] == '\xFE' && p[1] == '\xFF')))
        return Fail(error, 0, "the file is UTF-16 text; save it as UTF-8 or ANSI");
    if (length >= 3 && memcmp(p, "\xEF\xBB\xBF", 3) == 0)
        p += 3;
    if (end - p >= 3 && memcmp(p, "\xEF\xBB\xBF", 3) == 0)
        return Fail(error, 1, "a second byte order mark (\\uFEFF) after the first: the file "
                              "was saved as UTF-8 twice");
    if (memchr(p, '\0', static_cast<size_t>(end - p)) != nullptr) {
        int line = 1;
        for (const char *q = p; *q != '\0'; ++q)
            line += *q == '\n';
        return Fail(error, line, "a NUL byte: the file is not text");
    }

    Parse parse;
    memset(&parse, 0, sizeof parse);
    parse.config = config;
    parse.error = error;
    for (int line = 1; p < end; ++line) {
        const char *newline = static_cast<const char *>(memchr(p, '\n', end - p));
        const char *lineEnd = newline != nullptr ? newline : end;
        const char *contentEnd = lineEnd;
        if (contentEnd != p && contentEnd[-1] == '\r')
            --contentEnd;
        if (!ParseLine(&parse, line, p, contentEnd))
            return false;
        p = lineEnd + (newline != nullptr ? 1 : 0);
    }
    if (config->deviceCount == 0)
        return Fail(error, 0, "the file lists no device (%s)", kLineForm);
    return true;
}

void BuiltInConfig(Config *config)
{
    memset(config, 0, sizeof *config);
    config->deviceCount = 4;
    for (int i = 0; i < 4; ++i) {
        config->devices[i].number = i;
        snprintf(config->devices[i].name, sizeof config->devices[i].name, "daq%d", i);
        config->devices[i].size = 65536;
    }
}

int FindDeviceByNumber(const Config &config, int number)
{
    for (int i = 0; i < config.deviceCount; ++i)
        if (config.devices[i].number == number)
            return i;
    return -1;
}

int FindDeviceByName(const Config &config, const char *name)
{
    // Compared here rather than by strcmp: every access by name comes this
    // way, and the C run-time's strcmp is a call into another DLL.
    for (int i = 0; i < config.deviceCount; ++i) {
        const char *a = config.devices[i].name;
        const char *b = name;
        while (*a != '\0' && *a == *b) {
            ++a;
            ++b;
        }
        if (*a == *b)
            return i;
    }
    return -1;
}

const char *QuoteForMessage(const char *text, size_t length, char *buffer, size_t size)
{
    return Quote(Span{text, text + length}, buffer, size);
}

const char *FormatConfigError(const char *file, const ConfigError &error, char *buffer,
                              size_t size)
{
    if (size == 0)
        return buffer;
    if (error.line > 0)
        snprintf(buffer, size, "%s, line %d: %s", file, error.line, error.reason);
    else
        snprintf(buffer, size, "%s: %s", file, error.reason);
    return buffer;
}

}  // namespace sim
}  // namespace pelmora
