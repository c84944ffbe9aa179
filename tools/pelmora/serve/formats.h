// Text forms that record and serve write: CSV fields, ISO 8601 times,
// Prometheus labels and samples, and the server's listen address and Host
// check. Free of Windows headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parse.h"

namespace pelmora::tool {

// A CSV field: as it is, or between double quotes with its quotes doubled
// when it holds a comma, a quote, CR or LF.
std::string CsvField(std::string_view text);

// A time in UTC to the millisecond: 2026-05-04T11:02:07.250Z.
struct UtcTime {
    unsigned year, month, day, hour, minute, second, millisecond;
};
std::string FormatUtcTime(const UtcTime &time);

// A Prometheus label value between its quotes: backslash, quote and line
// feed escaped.
std::string PrometheusLabelValue(std::string_view text);
// A sample's value: integers in decimal, floating values as read prints
// them, and NaN, +Inf and -Inf as Prometheus writes them.
std::string PrometheusNumber(const Value &value);

// ADDR:PORT with ADDR four decimal numbers 0..255, or an IPv6 address
// between brackets ([::1]:8090), and PORT 0..65535 (0: any free port).
struct ListenAddress {
    std::string address = "127.0.0.1";  // without the brackets
    unsigned port = 8090;
    bool ipv6 = false;
};
ListenAddress ParseListenAddress(std::string_view text);
// 127.x.x.x or ::1.
bool IsLoopback(const ListenAddress &listen);
// The address as a URL and a Host header write it: an IPv6 one between
// brackets.
std::string HostText(const ListenAddress &listen);

// The Host header values the server answers: the listen address (127.0.0.1
// for 0.0.0.0; [::1] and 127.0.0.1 for [::], which takes IPv4 clients too)
// and, for a loopback address or either of those, localhost, each with the
// port; then every extra name (with the port unless it names one).
// Compared without regard to case.
std::vector<std::string> AllowedHosts(const ListenAddress &listen, unsigned port,
                                      const std::vector<std::string> &extraNames);
bool HostAllowed(std::string_view host, const std::vector<std::string> &allowed);

}  // namespace pelmora::tool
