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
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

std::string FormatUtcTime(const UtcTime &t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.millisecond);
    return text;
}

std::string PrometheusLabelValue(std::string_view text)
{
    std::string out;
    for (char c : text) {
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

}  // namespace

ListenAddress ParseListenAddress(std::string_view text)
{
    const std::string bad = "--listen \"" + std::string(text) +
                            "\" is not ADDR:PORT (four numbers 0..255 separated by dots, a colon "
                            "and a port 0..65535, such as 127.0.0.1:8090)";
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        throw BadInput(bad);
    const std::string_view address = text.substr(0, colon);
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
    unsigned port = 0;
    if (parts != 3 || !Decimal(text.substr(colon + 1), 65535, &port))
        throw BadInput(bad);
    return {std::string(address), port};
}

bool IsLoopback(const ListenAddress &listen) { return listen.address.rfind("127.", 0) == 0; }

std::vector<std::string> AllowedHosts(const ListenAddress &listen, unsigned port,
                                      const std::vector<std::string> &extraNames)
{
    const std::string suffix = ":" + std::to_string(port);
    const bool any = listen.address == "0.0.0.0";
    std::vector<std::string> hosts;
    hosts.push_back((any ? std::string("127.0.0.1") : listen.address) + suffix);
    if (IsLoopback(listen) || any)
        hosts.push_back("localhost" + suffix);
    for (const std::string &name : extraNames)
        hosts.push_back(name.find(':') == std::string::npos ? name + suffix : name);
    return hosts;
}

bool HostAllowed(std::string_view host, const std::vector<std::string> &allowed)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (const std::string &name : allowed) {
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
