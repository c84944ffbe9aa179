// serve's history and record's timing figures on their own: each second's
// last, minimum and maximum across samples and gaps, the window an answer
// takes, its text written in pieces of any size, a snapshot that stays as
// taken while samples come, and lateness percentiles from bounded counts.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve/history.h"
#include "serve/json.h"
#include "serve/timing.h"

namespace {

using namespace pelmora::tool;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A sample of two double entries at 'ms' past a whole second; NaN is a
// failed read.
SampleSet Set(std::uint64_t sequence, double ms, double a, double b)
{
    SampleSet set;
    set.sequence = sequence;
    set.unixMilliseconds = 1.7e12 + ms;
    set.samples.resize(2);
    const double values[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
        set.samples[i].value.type = ValueType::Double;
        set.samples[i].value.real = values[i];
        set.samples[i].status = std::isnan(values[i]) ? -1005 : 0;
    }
    return set;
}

std::string Whole(HistoryText text, std::size_t piece)
{
    std::string out;
    for (std::string next; !(next = text.Next(piece)).empty();)
        out += next;
    return out;
}

TEST(History, EachSecondKeepsItsLastMinimumAndMaximumAcrossGaps)
{
    History history(2, 250);
    // Second 0: entry 0 goes 5, -3, 9, 1 (min -3, max 9, last 1); entry 1
    // fails but once, then fails last (its last is a gap, its min and max
    // the one value). Second 1: entry 0 one value; entry 1 only fails.
    // Second 2 opens, which closes second 1.
    const double rows[][3] = {{0, 5, kNaN}, {250, -3, 7}, {500, 9, kNaN}, {750, 1, kNaN},
                              {1000, 4, kNaN}, {2000, 0, 0}};
    std::uint64_t sequence = 0;
    for (const auto &row : rows)
        history.Add(Set(++sequence, row[0], row[1], row[2]));
    const History::Snapshot past = history.Take(3600);
    ASSERT_TRUE(past.perSecond);
    ASSERT_EQ(past.seconds.size(), 2u);
    struct Expected {
        double last, min, max;
    };
    const Expected expected[2][2] = {{{1, -3, 9}, {kNaN, 7, 7}}, {{4, 4, 4}, {kNaN, kNaN, kNaN}}};
    for (std::size_t s = 0; s < 2; ++s) {
        EXPECT_EQ(past.seconds[s]->start, 1.7e12 + 1000.0 * double(s));
        for (std::size_t e = 0; e < 2; ++e) {
            const Expected &want = expected[s][e];
            const History::Second &got = *past.seconds[s];
            for (const auto &[name, value, wanted] :
                 {std::tuple{"last", got.last[e], want.last}, std::tuple{"min", got.min[e], want.min},
                  std::tuple{"max", got.max[e], want.max}}) {
                if (std::isnan(wanted))
                    EXPECT_TRUE(std::isnan(value)) << "second " << s << " entry " << e << " " << name;
                else
                    EXPECT_EQ(value, wanted) << "second " << s << " entry " << e << " " << name;
            }
        }
    }
    // As JSON: gaps are null, each part has a series per label asked.
    const std::string text = Whole(HistoryText(past, {"b"}, {1}), 1 << 16);
    EXPECT_EQ(text, "{\"step\":\"second\",\"labels\":[\"b\"],\"t\":[1700000000000.0,1700000001000.0],"
                    "\"last\":[[null,null]],\"min\":[[7.0,null]],\"max\":[[7.0,null]]}\n");
}

TEST(History, AWindowOfSamplesIsTheirsAloneAndItsTextTheSameInAnyPieces)
{
    History history(2, 100);
    for (std::uint64_t k = 0; k < 50; ++k)
        history.Add(Set(k + 1, 100.0 * double(k), 0.1 * double(k), -double(k)));
    // The last 2 s: the samples from 4.9 s - 2 s on.
    const History::Snapshot window = history.Take(2);
    ASSERT_FALSE(window.perSecond);
    ASSERT_EQ(window.times.size(), 21u);
    EXPECT_EQ(window.times.front(), 1.7e12 + 2900);
    // A snapshot stays as taken while the history moves on past it.
    for (std::uint64_t k = 50; k < 800; ++k)
        history.Add(Set(k + 1, 100.0 * double(k), 1, 1));
    const std::string whole = Whole(HistoryText(window, {"a", "b"}, {0, 1}), 1 << 20);
    EXPECT_EQ(whole.substr(0, 57),
              "{\"step\":\"sample\",\"labels\":[\"a\",\"b\"],\"t\":[1700000002900.0,");
    // Each number reads back as the double it was.
    const std::size_t values = whole.find("\"values\":[[");
    ASSERT_NE(values, std::string::npos) << whole;
    EXPECT_EQ(std::strtod(whole.c_str() + values + 11, nullptr), 0.1 * 29) << whole;
    EXPECT_NE(whole.find(",-49.0]]}\n"), std::string::npos) << whole;
    for (std::size_t piece : {1u, 7u, 100u})
        EXPECT_EQ(Whole(HistoryText(window, {"a", "b"}, {0, 1}), piece), whole) << piece;
    // Nothing yet is an empty answer, not a broken one.
    EXPECT_EQ(Whole(HistoryText(History(3, 10).Take(30), {"x"}, {0}), 64),
              "{\"step\":\"sample\",\"labels\":[\"x\"],\"t\":[],\"values\":[[]]}\n");
}

TEST(Json, TextThatIsNotUtf8IsMadeSoAndStringsAreEscaped)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"plain", "plain"},
        {"p\xC3\xBCmp \xE2\x82\xAC \xF0\x9F\x98\x80", "p\xC3\xBCmp \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xC0\xAE\xC0\xAE", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},              // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
        {"a\xFC" "b", "a\xEF\xBF\xBD" "b"},                                        // code page 1252
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ValidUtf8(c.in), c.out) << c.in;
    EXPECT_EQ(ErrorJson("a\\b \"q\" \x01\n"), "{\"error\":\"a\\\\b \\\"q\\\" \\u0001\\n\"}\n");
}

TEST(Json, AWriteBodyIsOneFlatObjectWithNumbersAsTheirText)
{
    std::map<std::string, JsonMember> members;
    EXPECT_EQ(ParseFlatObject(R"({"device":"d\u00fc","offset":-0,"value":1e-400,"x":[1,{"a":2}]})",
                              &members), "");
    EXPECT_EQ(members["device"].text, "d\xC3\xBC");
    EXPECT_TRUE(members["device"].isString);
    EXPECT_EQ(members["offset"].text, "-0");
    EXPECT_FALSE(members["offset"].isString);
    EXPECT_EQ(members["value"].text, "1e-400");
    EXPECT_TRUE(members["x"].other);
    const struct {
        const char *body, *error;
    } refused[] = {
        {R"({"a":1,"a":2})", "member a is given twice"},
        {R"({"a":1,"b":{"a":1,"a":2},"a":3})", "member a is given twice"},
        {"[1]", "the body is not a JSON object"},
        {"\"text\"", "the body is not a JSON object"},
        {"{\"a\":1} {}", "the body is not a JSON object"},
        {"{\"a\":01}", "the body is not a JSON object"},
        {"{\"a\":\"\xC0\xAE\"}", "the body is not a JSON object"},
        {"", "the body is not a JSON object"},
    };
    for (const auto &c : refused)
        EXPECT_EQ(ParseFlatObject(c.body, &members), c.error) << c.body;
    // Deep nesting needs no deep stack.
    EXPECT_EQ(ParseFlatObject("{\"a\":" + std::string(3000, '[') + std::string(3000, ']') + "}", &members), "");
}

TEST(Lateness, PercentilesWithinTheirStatedAccuracyFromBoundedCounts)
{
    LatenessHistogram none;
    EXPECT_EQ(none.Percentile(0.99), 0.0);
    // 990 samples 0.0123 ms late and 10 at 250 ms: p50 within 1 us, p99
    // the last of the early ones, max exact.
    LatenessHistogram lateness;
    for (int i = 0; i < 990; ++i)
        lateness.Add(0.0123);
    for (int i = 0; i < 10; ++i)
        lateness.Add(250.0);
    EXPECT_NEAR(lateness.Percentile(0.5), 0.0123, 0.001);
    EXPECT_NEAR(lateness.Percentile(0.99), 0.0123, 0.001);
    EXPECT_NEAR(lateness.Percentile(0.995), 250.0, 2.5);
    EXPECT_LE(lateness.Percentile(1.0), 250.0);
    EXPECT_EQ(lateness.Max(), 250.0);
    // Across the range, within 1% (1 us below 1 ms), never past the max.
    for (double ms : {0.0, 0.0004, 0.5, 0.9999, 1.0, 3.7, 42.0, 999.0, 86400000.0}) {
        LatenessHistogram one;
        one.Add(ms);
        one.Add(ms);
        const double p = one.Percentile(0.5);
        EXPECT_LE(p, ms) << ms;
        EXPECT_GE(p, std::min(ms, std::max(ms - 0.001, ms / 1.01 - 1e-9))) << ms;
    }
    // A million samples take as many counts as one.
    LatenessHistogram many;
    for (int i = 0; i < 1000000; ++i)
        many.Add(0.001 * (i % 5000));
    EXPECT_EQ(many.Count(), 1000000u);
    EXPECT_NEAR(many.Percentile(0.5), 2.5, 0.03);
}

}  // namespace
