/* pelmora_bench: the cost of an access operation against calling the
 * provider directly, measured side by side in one run.
 *
 *   pelmora_bench [--provider PATH] [rounds] [calls-per-round]
 *
 * Loads pelmora.dll and the stand-in provider on the Phar Lap setting (or,
 * with --provider, the gaverth.dll at PATH, such as the simulator, loaded
 * first so that the library's load by bare name gets it) and
 * times, round after round, the same number of calls made through the
 * library and made to the provider's own export, alternating which goes
 * first. Prints the time per call of each and their ratio (library /
 * direct), per round and over the whole run: once with the stand-in's call
 * log on, as the tests use it, and once with it off. Beside the library it
 * times an empty forwarding layer against the same provider export: the
 * floor that any function between the application and the provider adds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "bench_support.h"
#include "standin/standin.h"

typedef int(__stdcall *VoidFn)(void);
typedef int(__stdcall *ReadIntegerFn)(short, unsigned int, int *);
typedef int(__stdcall *ReadDoubleByNameFn)(const char *, unsigned int, double *);
typedef int(__cdecl *PeekLFn)(int, unsigned int, int *);
typedef int(__cdecl *PeekBlockFn)(const char *, unsigned int, void *, int);

static volatile int g_sink;

/* The least that any library between an application and the provider can
 * cost: a __stdcall function that pushes its three arguments again, calls
 * the provider through a pointer and returns, with no test and no
 * translation. Measured against the same provider, it shows how much of
 * the library's cost is the extra call itself. */
PeekLFn g_forwardTarget __attribute__((used));
int __stdcall ForwardingLayer(int, unsigned int, int *);
__asm__(".text\n"
        ".p2align 4\n"
        "_ForwardingLayer@12:\n"
        "    pushl 12(%esp)\n"
        "    pushl 12(%esp)\n"
        "    pushl 12(%esp)\n"
        "    call *_g_forwardTarget\n"
        "    addl $12, %esp\n"
        "    ret $12\n");
typedef int(__stdcall *ForwardFn)(int, unsigned int, int *);


/* One timed loop: the same offsets, the same use of the value, whatever
 * the call; only the call differs between the four. */
#define TIMED_LOOP(ValueType, stride, call)                                   \
    {                                                                         \
        ValueType value = 0;                                                  \
        int sum = 0, k;                                                       \
        double start = Now();                                                 \
        for (k = 0; k < calls; ++k) {                                         \
            unsigned int offset = (unsigned int)(k & 255) * (stride);         \
            sum += (call) + (int)value;                                       \
        }                                                                     \
        g_sink = sum;                                                         \
        return Now() - start;                                                 \
    }

static double TimeLibraryReadInteger(ReadIntegerFn fn, int calls)
TIMED_LOOP(int, 4u, fn(1, offset, &value))

static double TimeDirectPeekL(PeekLFn fn, int calls)
TIMED_LOOP(int, 4u, fn(1, offset, &value))

static double TimeForwardingLayer(ForwardFn fn, int calls)
TIMED_LOOP(int, 4u, fn(1, offset, &value))

static double TimeLibraryReadDoubleByName(ReadDoubleByNameFn fn, int calls)
TIMED_LOOP(double, 8u, fn("daq1", offset, &value))

static double TimeDirectPeekBlock(PeekBlockFn fn, int calls)
TIMED_LOOP(double, 8u, fn("daq1", offset, &value, 8))

static int CompareDoubles(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

typedef double (*PairFn)(int first, int calls, double *library, double *direct);

static ReadIntegerFn g_readInteger;
static PeekLFn g_peekL;
static ReadDoubleByNameFn g_readDoubleByName;
static PeekBlockFn g_peekBlock;

static double PairInteger(int libraryFirst, int calls, double *library, double *direct)
{
    if (libraryFirst) {
        *library = TimeLibraryReadInteger(g_readInteger, calls);
        *direct = TimeDirectPeekL(g_peekL, calls);
    } else {
        *direct = TimeDirectPeekL(g_peekL, calls);
        *library = TimeLibraryReadInteger(g_readInteger, calls);
    }
    return *library / *direct;
}

static double PairDoubleByName(int libraryFirst, int calls, double *library, double *direct)
{
    if (libraryFirst) {
        *library = TimeLibraryReadDoubleByName(g_readDoubleByName, calls);
        *direct = TimeDirectPeekBlock(g_peekBlock, calls);
    } else {
        *direct = TimeDirectPeekBlock(g_peekBlock, calls);
        *library = TimeLibraryReadDoubleByName(g_readDoubleByName, calls);
    }
    return *library / *direct;
}

static ForwardFn g_forwardingLayer = ForwardingLayer;

static double PairForwarding(int layerFirst, int calls, double *layer, double *direct)
{
    if (layerFirst) {
        *layer = TimeForwardingLayer(g_forwardingLayer, calls);
        *direct = TimeDirectPeekL(g_peekL, calls);
    } else {
        *direct = TimeDirectPeekL(g_peekL, calls);
        *layer = TimeForwardingLayer(g_forwardingLayer, calls);
    }
    return *layer / *direct;
}

static void Measure(const char *libraryName, const char *directName, PairFn pair, int rounds,
                    int calls)
{
    double *ratios = malloc(sizeof(double) * (size_t)rounds);
    double libraryTotal = 0, directTotal = 0, library, direct;
    int r;
    pair(1, calls, &library, &direct); /* warm-up, not counted */
    for (r = 0; r < rounds; ++r) {
        ratios[r] = pair(r & 1, calls, &library, &direct);
        libraryTotal += library;
        directTotal += direct;
    }
    qsort(ratios, (size_t)rounds, sizeof(double), CompareDoubles);
    printf("%s against %s (%d rounds x %d calls, interleaved)\n", libraryName, directName,
           rounds, calls);
    printf("  %-26s %7.2f ns/call\n", libraryName, libraryTotal * 1e9 / ((double)rounds * calls));
    printf("  %-26s %7.2f ns/call\n", directName, directTotal * 1e9 / ((double)rounds * calls));
    printf("  %-26s %7.3f over the run; per round: median %.3f, min %.3f, max %.3f\n\n",
           "ratio", libraryTotal / directTotal, ratios[rounds / 2], ratios[0], ratios[rounds - 1]);
    free(ratios);
}

int main(int argc, char **argv)
{
    const char *providerPath = NULL;
    int rounds, calls;
    HMODULE library, provider, chosen = NULL;
    StandinSetRecordingFn setRecording;
    int mode;
    if (argc > 2 && strcmp(argv[1], "--provider") == 0) {
        providerPath = argv[2];
        argc -= 2;
        argv += 2;
    }
    rounds = argc > 1 ? atoi(argv[1]) : 41;
    calls = argc > 2 ? atoi(argv[2]) : 2000000;
    if (rounds < 1 || calls < 1 || argc > 3) {
        fprintf(stderr, "usage: pelmora_bench [--provider PATH] [rounds] [calls-per-round]\n");
        return 2;
    }
    if (providerPath != NULL && (chosen = LoadLibraryA(providerPath)) == NULL) {
        fprintf(stderr, "%s does not load (error %lu)\n", providerPath, GetLastError());
        return 1;
    }

    SetEnvironmentVariableA("OS", "PharLap");
    library = LoadLibraryA("pelmora.dll");
    if (library == NULL || ((VoidFn)Find(library, "Pelmora_Init"))() != 0) {
        fprintf(stderr, "pelmora.dll does not load or initialise\n");
        return 1;
    }
    provider = GetModuleHandleA("gaverth.dll");
    if (chosen != NULL && provider != chosen) {
        fprintf(stderr, "pelmora.dll bound another gaverth.dll than %s\n", providerPath);
        return 1;
    }
    setRecording = (StandinSetRecordingFn)Find(provider, STANDIN_SET_RECORDING);
    g_readInteger = (ReadIntegerFn)Find(library, "Pelmora_ReadInteger");
    g_peekL = (PeekLFn)Find(provider, "MMDPeekL");
    g_forwardTarget = g_peekL;
    g_readDoubleByName = (ReadDoubleByNameFn)Find(library, "Pelmora_ReadDoubleByName");
    g_peekBlock = (PeekBlockFn)Find(provider, "PeekBlockByName");

    /* First the stand-in as the tests use it, counting every call; then with
     * its log off, a provider that does next to nothing, where the library's
     * fixed cost weighs the most. */
    for (mode = 0; mode < (setRecording != NULL ? 2 : 1); ++mode) {
        if (setRecording != NULL)
            setRecording(mode == 0);
        if (providerPath != NULL && setRecording == NULL)
            printf("== provider %s ==\n\n", providerPath);
        else
            printf("== stand-in provider, call log %s ==\n\n",
                   setRecording == NULL ? "unknown" : mode == 0 ? "on" : "off");
        Measure("Pelmora_ReadInteger", "MMDPeekL", PairInteger, rounds, calls);
        Measure("empty forwarding layer", "MMDPeekL", PairForwarding, rounds, calls);
        if (g_readDoubleByName != NULL && g_peekBlock != NULL)
            Measure("Pelmora_ReadDoubleByName", "PeekBlockByName", PairDoubleByName, rounds,
                    calls);
    }

    ((VoidFn)Find(library, "Pelmora_Uninit"))();
    FreeLibrary(library);
    return 0;
}
