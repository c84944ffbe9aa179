/*
 * Turns values, times and labels into the text that CSV, ISO 8601 and Prometheus readers expect,
 * and parses and checks the server's listen address. ParseListenAddress yields a ListenAddress
 * whose text has passed Decimal or Ipv6Groups; IsLoopback, HostText and AllowedHosts rely on that
 * form and report no bad text. AllowedHosts then builds the list that HostAllowed matches a
 * request's Host against. No function here keeps state between calls.
 */
#include "formats.h"

#include <cmath>
#include <cstdio>

namespace pelmora::tool {

std::string CsvField(std::string_view text)
{
    if (text.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        // Doubling keeps a quote from ending the field: a"b comes out as "a""b". Commas and line
        // breaks need only the outer quotes.
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

std::string FormatUtcTime(const UtcTime &t)
{
    // The usual form takes 24 characters and the terminator. The widths are minimums, so an
    // oversized field lengthens the text, and snprintf cuts it at 31 characters.
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.millisecond);
    return text;
}

std::string PrometheusLabelValue(std::string_view text)
{
    std::string out;
    for (char c : text) {
        // An unescaped backslash at the end of a label would escape the closing quote.
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string PrometheusNumber(const Value &value)
{
    const double number = value.type == ValueType::Float    ? value.single
                          : value.type == ValueType::Double ? value.real
                                                            : 0.0;
    // FormatValue spells these inf, -inf and nan, so they are caught before it. Integer types skip
    // the test and go straight to it.
    if (value.type == ValueType::Float || value.type == ValueType::Double) {
        if (std::isnan(number))
            return "NaN";
        if (std::isinf(number))
            return number > 0 ? "+Inf" : "-Inf";
    }
    return FormatValue(value);
}

namespace {

// Decimal digits without a leading zero (but 0 itself), at most 'max'.
bool Decimal(std::string_view text, unsigned max, unsigned *out)
{
    // Five digits hold the largest limit used here, 65535, and keep the number at 99999 or less,
    // so it cannot overflow. A form such as 010 is refused because some address parsers read it as
    // octal.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0'))
        return false;
    unsigned number = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + unsigned(c - '0');
    }
    *out = number;
    return number <= max;
}

// An IPv6 address as text, into its eight groups: up to eight groups of one
// to four hexadecimal digits separated by colons, with at most one "::"
// standing for one or more groups of zeros. No embedded IPv4 form and no
// zone.
bool Ipv6Groups(std::string_view text, unsigned (&out)[8])
{
    const std::size_t gap = text.find("::");
    // Searching from gap + 1 also finds an overlapping pair, so ":::" is refused.
    if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos)
        return false;
    // The groups of one side of the gap (or of the whole text).
    auto groups = [](std::string_view part, std::vector<unsigned> &values) {
        // A side may be empty, as before the gap in "::1". Text without a gap fails the count of
        // eight instead.
        if (part.empty())
            return true;
        for (std::size_t at = 0;;) {
            const std::size_t colon = part.find(':', at);
            const std::string_view group =
                part.substr(at, colon == std::string_view::npos ? colon : colon - at);
            // A single colon at either end leaves an empty group here. Four digits at most keep a
            // group within 0xFFFF.
            if (group.empty() || group.size() > 4)
                return false;
            unsigned value = 0;
            for (char c : group) {
                const int digit = HexDigit(c);
                if (digit < 0)
                    return false;
                value = value * 16 + unsigned(digit);
            }
            values.push_back(value);
            if (colon == std::string_view::npos)
                return true;
            at = colon + 1;
        }
    };
    std::vector<unsigned> before, after;
    if (gap == std::string_view::npos) {
        // Without a gap all eight groups must be written; with one, at most seven, since the gap
        // stands for at least one.
        if (!groups(text, before) || before.size() != 8)
            return false;
    } else if (!groups(text.substr(0, gap), before) || !groups(text.substr(gap + 2), after) ||
               before.size() + after.size() > 7) {
        return false;
    }
    for (unsigned &group : out)
        group = 0;
    for (std::size_t k = 0; k < before.size(); ++k)
        out[k] = before[k];
    // The groups after the gap are aligned to the end: "fe80::1" puts 0xfe80 in out[0] and 1 in
    // out[7].
    for (std::size_t k = 0; k < after.size(); ++k)
        out[8 - after.size() + k] = after[k];
    return true;
}

// For an IPv6 address: whether it is all zeros ([::]) or ::1.
bool Ipv6Is(const ListenAddress &listen, unsigned last)
{
    unsigned groups[8];
    // Groups are compared, not text, so 0:0:0:0:0:0:0:1 counts as ::1 too.
    if (!listen.ipv6 || !Ipv6Groups(listen.address, groups))
        return false;
    for (int k = 0; k < 7; ++k)
        if (groups[k] != 0)
            return false;
    return groups[7] == last;
}

}  // namespace

ListenAddress ParseListenAddress(std::string_view text)
{
    const std::string bad = "--listen \"" + std::string(text) +
                            "\" is not ADDR:PORT (four numbers 0..255 separated by dots, or an "
                            "IPv6 address in brackets, a colon and a port 0..65535, such as "
                            "127.0.0.1:8090 or [::1]:8090)";
    // The last colon is the port's, since an IPv6 address has its own. For "[::1]" without a port,
    // the text after it is "1]", which Decimal refuses.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        throw BadInput(bad);
    unsigned port = 0;
    if (!Decimal(text.substr(colon + 1), 65535, &port))
        throw BadInput(bad);
    std::string_view address = text.substr(0, colon);
    if (!address.empty() && address.front() == '[') {
        unsigned groups[8];
        if (address.size() < 2 || address.back() != ']' ||
            !Ipv6Groups(address.substr(1, address.size() - 2), groups))
            throw BadInput(bad);
        return {std::string(address.substr(1, address.size() - 2)), port, true};
    }
    unsigned parts = 0, number = 0;
    for (std::size_t at = 0;; ++parts) {
        const std::size_t dot = address.find('.', at);
        if (!Decimal(address.substr(at, dot == std::string_view::npos ? dot : dot - at), 255,
                     &number))
            throw BadInput(bad);
        if (dot == std::string_view::npos)
            break;
        at = dot + 1;
    }
    // The count goes up after each dot but not after the last number, so four numbers leave 3.
    if (parts != 3)
        throw BadInput(bad);
    return {std::string(address), port, false};
}

bool IsLoopback(const ListenAddress &listen)
{
    // The prefix is enough for IPv4 because the parser has already required four numbers.
    return listen.ipv6 ? Ipv6Is(listen, 1) : listen.address.rfind("127.", 0) == 0;
}

std::string HostText(const ListenAddress &listen)
{
    return listen.ipv6 ? "[" + listen.address + "]" : listen.address;
}

std::vector<std::string> AllowedHosts(const ListenAddress &listen, unsigned port,
                                      const std::vector<std::string> &extraNames)
{
    // The port comes separately because listen.port may be 0, while a Host header carries the port
    // really bound.
    const std::string suffix = ":" + std::to_string(port);
    const bool any = listen.ipv6 ? Ipv6Is(listen, 0) : listen.address == "0.0.0.0";
    std::vector<std::string> hosts;
    const std::string own = any ? (listen.ipv6 ? "[::1]" : "127.0.0.1") : HostText(listen);
    // This entry stays first: the server's banner takes its URL from the front of the list.
    hosts.push_back(own + suffix);
    // [::] takes IPv4 clients too (the socket is dual-stack).
    if (any && listen.ipv6)
        hosts.push_back("127.0.0.1" + suffix);
    if (IsLoopback(listen) || any)
        hosts.push_back("localhost" + suffix);
    // A name that ends in its port keeps it; an IPv6 address between
    // brackets has colons of its own.
    for (const std::string &name : extraNames) {
        const std::size_t colon = name.rfind(':');
        // In "[::1]" the last colon comes before the bracket, so the port is added; in "[::1]:80"
        // it comes after, so the name stays.
        const bool hasPort = colon != std::string::npos &&
                             (name.front() != '[' || name.find(']') < colon);
        hosts.push_back(hasPort ? name : name + suffix);
    }
    return hosts;
}

bool HostAllowed(std::string_view host, const std::vector<std::string> &allowed)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (const std::string &name : allowed) {
        // Equal lengths make the indexing below valid. The port is compared as well: "localhost"
        // does not match "localhost:8090".
        if (name.size() != host.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = lower(name[i]) == lower(host[i]);
        if (same)
            return true;
    }
    return false;
}

}  // namespace pelmora::tool
