// Watch lists and the text forms of record and serve on their own: what a
// list accepts, each refusal naming its file and line, and the escapes of
// CSV fields and Prometheus labels.
#include <string>

#include <gtest/gtest.h>

#include "serve/formats.h"
#include "serve/watch_list.h"

namespace {

using namespace pelmora::tool;

// Folds both outcomes of a parse into one string, so that a test compares a refusal's full wording
// or "accepted" with a single EXPECT_EQ. Only BadInput is caught; an exception of another type
// leaves the helper and fails the test. The expected messages begin with "rig.list" because that
// name is passed here.
std::string Refusal(const std::string &text)
{
    try {
        ParseWatchList(text, "rig.list");
    } catch (const BadInput &bad) {
        return bad.what();
    }
    return "accepted";
}

TEST(WatchList, EntriesInOrderWithCommentsBlanksAndWindowsLineEnds)
{
    // One text mixes the accepted forms: a UTF-8 byte order mark ahead of a comment, CRLF and
    // plain LF ends, runs of spaces and tabs between words, a comment after an entry, and a last
    // line without a line end.
    const std::string text = "\xEF\xBB\xBF# the rig\r\n"
                             "count  daq0 0 int\r\n"
                             "\r\n"
                             "\t_temp_2\t7\t0x10\tdouble   # inlet\n"
                             "byName name:12 4294967295 byte\n"
                             "neg -32768 0xfffffffc float";
    const std::vector<WatchEntry> list = ParseWatchList(text, "rig.list");
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].label, "count");
    EXPECT_TRUE(list[0].device.byName);
    EXPECT_EQ(list[0].device.name, "daq0");
    EXPECT_EQ(list[0].type, ValueType::Int);
    EXPECT_EQ(list[0].line, 2);
    EXPECT_EQ(list[1].label, "_temp_2");
    EXPECT_FALSE(list[1].device.byName);
    EXPECT_EQ(list[1].device.number, 7);
    EXPECT_EQ(list[1].offset, 16u);
    EXPECT_EQ(list[1].type, ValueType::Double);
    EXPECT_EQ(list[1].line, 4);
    // The "name:" prefix makes 12 a device name where a bare 12 would be read as a number. The
    // prefix is gone from device.name but stays in deviceText.
    EXPECT_EQ(list[2].device.name, "12");
    EXPECT_EQ(list[2].deviceText, "name:12");
    // The highest offset is accepted because a byte ends where it starts. The float at 0xfffffffc
    // fits as well: its four bytes end exactly at 0xffffffff.
    EXPECT_EQ(list[2].offset, 0xFFFFFFFFu);
    EXPECT_EQ(list[3].device.number, -32768);
    for (const WatchEntry &entry : list)
        EXPECT_EQ(entry.unit, "");
}

TEST(WatchList, AFifthWordIsTheUnit)
{
    // The units include one of exactly 16 characters, the longest accepted, and a comment after
    // "bar" that must not count as further words. The label "times" passes although "Time" is
    // refused in the next test, so the reserved word is matched whole and not as a prefix.
    const std::vector<WatchEntry> list = ParseWatchList(
        "t 0 0 float degC\np 0 4 float bar # gauge\nv 0 8 float m/s\nh 0 12 int %\n"
        "w 0 16 int 1234567890123456\ntimes 0 20 int\n",
        "rig.list");
    ASSERT_EQ(list.size(), 6u);
    const char *units[] = {"degC", "bar", "m/s", "%", "1234567890123456", ""};
    for (std::size_t i = 0; i < list.size(); ++i)
        EXPECT_EQ(list[i].unit, units[i]) << i;
}

TEST(WatchList, EachFaultIsRefusedWithItsFileAndLine)
{
    const struct {
        const char *text;
        const char *refusal;
    } cases[] = {
        {"a 0 0 int\nb 0 0",
         "rig.list, line 2: has 3 words; a line is LABEL DEVICE OFFSET TYPE [UNIT]"},
        {"a 0 0 int bar extra",
         "rig.list, line 1: has 6 words; a line is LABEL DEVICE OFFSET TYPE [UNIT]"},
        {"a 0 0 int 12345678901234567", "rig.list, line 1: unit \"12345678901234567\" is not 1 "
                                        "to 16 printable ASCII characters without quotes"},
        {"a 0 0 int \"bar\"", "rig.list, line 1: unit \"\"bar\"\" is not 1 to 16 printable "
                               "ASCII characters without quotes"},
        {"a 0 0 int it's", nullptr},
        {"a 0 0 int \xC2\xB0""C", nullptr},
        {"a 0 0 int deg\x7f", nullptr},
        {"Time 0 0 int", "rig.list, line 1: label \"Time\" would repeat the time column of "
                         "record's CSV"},
        {"a 0 0 int\n\na 1 4 int", "rig.list, line 3: label a is already on line 1"},
        {"9a 0 0 int", "rig.list, line 1: label \"9a\" is not a letter or _ followed by "
                       "letters, digits and _ (at most 64)"},
        {"a-b 0 0 int", "rig.list, line 1: label \"a-b\" is not a letter or _ followed by "
                        "letters, digits and _ (at most 64)"},
        {"a 0 0 long", "rig.list, line 1: unknown TYPE \"long\" (byte, short, int, float or double)"},
        {"a 40000 0 int", nullptr},
        {"a 0 -1 int", nullptr},
        {"a 0 0x100000000 int", nullptr},
        {"a 0 0xfffffffe int", "rig.list, line 1: the int at this offset runs past the last "
                               "offset 0xffffffff"},
        {"a 0 0 int\nb 0 0 int\r\rc 0 0 int", "rig.list, line 2: holds a control character"},
        {"# only a comment\n\n", "rig.list: holds no entry (a line is LABEL DEVICE OFFSET TYPE [UNIT])"},
        {"", "rig.list: holds no entry (a line is LABEL DEVICE OFFSET TYPE [UNIT])"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string refusal = Refusal(c.text);
        if (c.refusal != nullptr)
            EXPECT_EQ(refusal, c.refusal);
        else
            EXPECT_EQ(refusal.rfind("rig.list, line 1: ", 0), 0u) << refusal;
    }
    // "a" and 64 further letters make 65, one past the longest label; the check below takes
    // exactly 64.
    EXPECT_EQ(Refusal("a" + std::string(64, 'b') + " 0 0 int").rfind("rig.list, line 1: label", 0),
              0u);
    EXPECT_EQ(Refusal(std::string(64, 'b') + " 0 0 int"), "accepted");
}

TEST(WatchList, SizeAndEntryLimits)
{
    std::string text;
    // Each label is distinct, so the duplicate label refusal cannot come before the entry limit
    // that is tested here.
    for (std::size_t i = 0; i < kWatchListMaxEntries; ++i)
        text += "v" + std::to_string(i) + " 0 " + std::to_string(i * 4) + " int\n";
    EXPECT_EQ(ParseWatchList(text, "rig.list").size(), kWatchListMaxEntries);
    // The expected texts spell out 1000 and 1048576, so a change to either constant needs these
    // strings changed too.
    EXPECT_EQ(Refusal(text + "last 0 0 int\n"),
              "rig.list, line 1001: more than 1000 entries");
    // The text is one long comment, which would otherwise be refused for holding no entry; the
    // size refusal has to win.
    EXPECT_EQ(Refusal(std::string(kWatchListMaxBytes + 1, '#')),
              "rig.list: larger than 1048576 bytes");
}

TEST(ServeFormats, CsvFieldsQuoteOnlyWhatNeedsIt)
{
    // A comma, a quote, a line feed or a carriage return causes quoting, and a quote inside is
    // doubled. An empty field stays empty rather than becoming a pair of quotes.
    const struct {
        const char *text, *field;
    } cases[] = {{"42", "42"},           {"-1.5e+38", "-1.5e+38"}, {"a,b", "\"a,b\""},
                 {"say \"hi\"", "\"say \"\"hi\"\"\""}, {"two\nlines", "\"two\nlines\""},
                 {"cr\r", "\"cr\r\""},   {"", ""}};
    for (const auto &c : cases)
        EXPECT_EQ(CsvField(c.text), c.field) << c.text;
    // The fields run from year to milliseconds, each padded to its width: 5 ms is written as .005.
    EXPECT_EQ(FormatUtcTime({2026, 5, 4, 9, 2, 7, 5}), "2026-05-04T09:02:07.005Z");
}

TEST(ServeFormats, PrometheusLabelsAreEscapedAndSpecialNumbersSpelledItsWay)
{
    EXPECT_EQ(PrometheusLabelValue("plain"), "plain");
    EXPECT_EQ(PrometheusLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
    // Each text is first parsed to its type and then written. The float 0.1 must come out as
    // "0.1", not with the extra digits it shows when widened to double.
    const struct {
        ValueType type;
        const char *text, *sample;
    } cases[] = {{ValueType::Byte, "255", "255"},      {ValueType::Int, "-7", "-7"},
                 {ValueType::Float, "0.1", "0.1"},     {ValueType::Float, "nan", "NaN"},
                 {ValueType::Double, "inf", "+Inf"},   {ValueType::Double, "-inf", "-Inf"},
                 {ValueType::Double, "1e300", "1e+300"}};
    for (const auto &c : cases)
        EXPECT_EQ(PrometheusNumber(ParseValue(c.type, c.text)), c.sample) << c.text;
}

TEST(ServeFormats, ListenAddressesAndTheHostsTheServerAnswers)
{
    const ListenAddress any = ParseListenAddress("0.0.0.0:0");
    EXPECT_EQ(any.address, "0.0.0.0");
    EXPECT_EQ(any.port, 0u);
    const ListenAddress local = ParseListenAddress("127.0.0.1:8090");
    EXPECT_TRUE(IsLoopback(local));
    // Each text breaks one rule of a strict form: no host names, no missing or signed port, no
    // leading zeros, no port above 65535. Seven IPv6 groups without "::" are too few, and eight
    // leave no room for one.
    for (const char *bad : {"", "8090", "localhost:8090", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536",
                            "127.0.0.01:80", "127.0.0:80", "127.0.0.1.1:80", "256.0.0.1:80",
                            "127.0.0.1:080", "127.0.0.1:+80", " 127.0.0.1:80",
                            // IPv6: brackets, groups, one gap, no zone, no IPv4 tail
                            "[::1]", "::1:80", "[::1]80", "[::1]:", "[]:80", "[:::1]:80",
                            "[1::2::3]:80", "[12345::]:80", "[1:2:3:4:5:6:7:8:9]:80",
                            "[1:2:3:4:5:6:7]:80", "[1:2:3:4:5:6:7:8::]:80", "[::1%1]:80",
                            "[::ffff:127.0.0.1]:80", "[::g]:80", "[::1]:65536", "[[::1]]:80"})
        EXPECT_THROW(ParseListenAddress(bad), BadInput) << bad;
    // The address keeps the spelling it was given, without brackets: capitals and written-out
    // zeros stay. Loopback is judged by value all the same, so 0:0:0:0:0:0:0:1 counts, while ::1:0
    // does not, its 1 being in the seventh group.
    const struct {
        const char *text, *address;
        bool loopback;
    } ipv6[] = {{"[::1]:8090", "::1", true},
                {"[0:0:0:0:0:0:0:1]:80", "0:0:0:0:0:0:0:1", true},
                {"[::]:0", "::", false},
                {"[fe80::1]:80", "fe80::1", false},
                {"[2001:DB8::A:1]:1", "2001:DB8::A:1", false},
                {"[1:2:3:4:5:6:7:8]:80", "1:2:3:4:5:6:7:8", false},
                {"[::1:0]:80", "::1:0", false}};
    for (const auto &c : ipv6) {
        const ListenAddress listen = ParseListenAddress(c.text);
        EXPECT_TRUE(listen.ipv6) << c.text;
        EXPECT_EQ(listen.address, c.address) << c.text;
        EXPECT_EQ(IsLoopback(listen), c.loopback) << c.text;
        EXPECT_EQ(HostText(listen), std::string("[") + c.address + "]") << c.text;
    }

    // An extra name without a port takes the server's, so rig7 becomes rig7:8090, and rig7.lab:80
    // keeps its own. That is why rig7:80 is refused below.
    const std::vector<std::string> hosts = AllowedHosts(local, 8090, {"rig7", "rig7.lab:80"});
    for (const char *good : {"127.0.0.1:8090", "LOCALHOST:8090", "localhost:8090", "rig7:8090",
                             "rig7.lab:80"})
        EXPECT_TRUE(HostAllowed(good, hosts)) << good;
    // A host must match an entry whole, port included; only letter case is ignored. The right
    // address without its port, with a leading space or with text after the port is refused.
    for (const char *bad : {"", "127.0.0.1", "127.0.0.1:8091", "localhost", "evil.example:8090",
                            "127.0.0.1:8090.evil", "rig7:80", " 127.0.0.1:8090"})
        EXPECT_FALSE(HostAllowed(bad, hosts)) << bad;
    // On 0.0.0.0 the machine's other names must be given.
    EXPECT_EQ(AllowedHosts(any, 9000, {}),
              (std::vector<std::string>{"127.0.0.1:9000", "localhost:9000"}));
    // An address that is neither loopback nor the wildcard allows itself alone: localhost is not
    // added.
    EXPECT_EQ(AllowedHosts(ParseListenAddress("10.1.2.3:80"), 80, {}),
              std::vector<std::string>{"10.1.2.3:80"});
    // IPv6: the address in brackets; [::] takes IPv4 clients too; a name in
    // brackets gets the port, one with a port after its brackets keeps it.
    EXPECT_EQ(AllowedHosts(ParseListenAddress("[::1]:8090"), 8090, {"[fd00::7]", "[fd00::8]:81"}),
              (std::vector<std::string>{"[::1]:8090", "localhost:8090", "[fd00::7]:8090",
                                        "[fd00::8]:81"}));
    EXPECT_EQ(AllowedHosts(ParseListenAddress("[::]:9000"), 9000, {}),
              (std::vector<std::string>{"[::1]:9000", "127.0.0.1:9000", "localhost:9000"}));
    EXPECT_EQ(AllowedHosts(ParseListenAddress("[fd00::1]:80"), 80, {}),
              std::vector<std::string>{"[fd00::1]:80"});
}

}  // namespace
