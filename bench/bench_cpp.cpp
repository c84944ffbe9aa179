// pelmora_bench_cpp: what the C++ interface (pelmora.hpp) adds to a read,
// measured side by side with the C call in one run.
//
//   pelmora_bench_cpp [rounds] [calls-per-round]
//
// Links pelmora.dll through its import library, as an application does, and
// binds the stand-in provider beside it on the Phar Lap setting with its
// call log off: a provider that does next to nothing, where any cost of the
// wrapper weighs the most. Each round times the same number of reads made
// with the C function and with pelmora::device (the throwing read and the
// std::error_code one), by number and by name, in an order that turns from
// round to round, and prints the cost per call of each and the ratios to
// the C call with its status tested, as a program makes it (and, by number,
// the bare C call that ignores the status), over the run and as the median
// of the rounds.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "bench_support.h"
#include "pelmora.hpp"

namespace {

// The stand-in provider's switch of its call log (tests/standin).
typedef void (*StandinSetRecordingFn)(int on);
const char *const kStandinSetRecording = "StandinSetRecording";

volatile int g_sink;

#define PELMORA_BENCH_LOOP(stride, expression)                              \
    {                                                                       \
        int sum = 0;                                                        \
        double start = Now();                                               \
        for (int k = 0; k < calls; ++k) {                                   \
            const std::uint32_t offset = static_cast<std::uint32_t>(k & 255) * (stride); \
            sum += static_cast<int>(expression);                            \
        }                                                                   \
        g_sink = sum;                                                       \
        return Now() - start;                                               \
    }

// The C call as a program makes it: the device number from a variable and
// the status tested, as the C++ read tests it before it returns the value.
short g_number = 1;

__attribute__((noinline)) double CReadIntegerChecked(int calls)
{
    int value = 0;
    PELMORA_BENCH_LOOP(4u, Pelmora_ReadInteger(g_number, offset, &value) != 0 ? (std::abort(), 0) : value)
}

// The same without the test: the least a read can cost.
__attribute__((noinline)) double CReadIntegerBare(int calls)
{
    int value = 0;
    PELMORA_BENCH_LOOP(4u, Pelmora_ReadInteger(g_number, offset, &value) + value)
}

__attribute__((noinline)) double CppReadInteger(const pelmora::device &daq, int calls)
PELMORA_BENCH_LOOP(4u, daq.read<std::int32_t>(offset))

__attribute__((noinline)) double CppReadIntegerCode(const pelmora::device &daq, int calls)
{
    std::error_code ec;
    PELMORA_BENCH_LOOP(4u, daq.read<std::int32_t>(offset, ec) + ec.value())
}

const char *g_name = "daq1";

__attribute__((noinline)) double CReadDoubleByName(int calls)
{
    double value = 0;
    PELMORA_BENCH_LOOP(8u, Pelmora_ReadDoubleByName(g_name, offset, &value) != 0 ? (std::abort(), 0.0) : value)
}

__attribute__((noinline)) double CppReadDoubleByName(const pelmora::device &daq, int calls)
PELMORA_BENCH_LOOP(8u, daq.read<double>(offset))

struct Contender {
    Contender(const char *n, double (*t)(int)) : name(n), time(t) {}
    const char *name;
    double (*time)(int calls);
    double total = 0;
    std::vector<double> perRound;
};

const pelmora::device *g_byNumber;
const pelmora::device *g_byName;

void Measure(const char *title, std::vector<Contender> contenders, int rounds, int calls)
{
    for (Contender &c : contenders)
        c.time(calls);  // warm-up, not counted
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < contenders.size(); ++i) {
            Contender &c = contenders[(i + static_cast<std::size_t>(r)) % contenders.size()];
            const double seconds = c.time(calls);
            c.total += seconds;
            c.perRound.push_back(seconds);
        }
    }
    std::printf("%s (%d rounds x %d calls, the order turning)\n", title, rounds, calls);
    const Contender &base = contenders[0];
    for (const Contender &c : contenders)
        std::printf("  %-44s %7.2f ns/call\n", c.name, c.total * 1e9 / (double(rounds) * calls));
    for (std::size_t i = 1; i < contenders.size(); ++i) {
        const Contender &c = contenders[i];
        std::vector<double> ratios;
        for (int r = 0; r < rounds; ++r)
            ratios.push_back(c.perRound[static_cast<std::size_t>(r)] / base.perRound[static_cast<std::size_t>(r)]);
        std::sort(ratios.begin(), ratios.end());
        std::printf("  ratio %-38s %7.3f over the run; per round: median %.3f, min %.3f, max %.3f\n",
                    (std::string(c.name) + " / first").c_str(), c.total / base.total,
                    ratios[ratios.size() / 2], ratios.front(), ratios.back());
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 41;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 2000000;
    if (rounds < 1 || calls < 1 || argc > 3) {
        std::fprintf(stderr, "usage: pelmora_bench_cpp [rounds] [calls-per-round]\n");
        return 2;
    }
    SetEnvironmentVariableA("OS", "PharLap");
    try {
        pelmora::library lib;
        auto setRecording = reinterpret_cast<StandinSetRecordingFn>(
            Find(GetModuleHandleA("gaverth.dll"), kStandinSetRecording));
        if (setRecording == nullptr) {
            std::fprintf(stderr, "the provider bound is not the stand-in\n");
            return 1;
        }
        setRecording(0);
        const pelmora::device byNumber{1};
        const pelmora::device byName{"daq1"};
        g_byNumber = &byNumber;
        g_byName = &byName;
        std::printf("== stand-in provider, call log off ==\n\n");
        Measure("pelmora::device{1}.read<std::int32_t> against Pelmora_ReadInteger",
                {{"Pelmora_ReadInteger, status tested", CReadIntegerChecked},
                 {"Pelmora_ReadInteger, bare", CReadIntegerBare},
                 {"read<std::int32_t>(offset)", [](int n) { return CppReadInteger(*g_byNumber, n); }},
                 {"read<std::int32_t>(offset, ec)",
                  [](int n) { return CppReadIntegerCode(*g_byNumber, n); }}},
                rounds, calls);
        Measure("pelmora::device{\"daq1\"}.read<double> against Pelmora_ReadDoubleByName",
                {{"Pelmora_ReadDoubleByName, status tested", CReadDoubleByName},
                 {"read<double>(offset), by name", [](int n) { return CppReadDoubleByName(*g_byName, n); }}},
                rounds, calls);
    } catch (const pelmora::error &e) {
        std::fprintf(stderr, "%d %s\n", e.code().value(), e.what());
        return 1;
    }
    return 0;
}
