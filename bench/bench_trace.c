/* pelmora_bench_trace: the cost of an access operation with the call trace
 * on, against the provider's own export called directly and against the
 * same operation with the trace off, measured side by side in one run.
 *
 *   pelmora_bench_trace [rounds] [calls-per-round]
 *
 * Loads pelmora.dll and the stand-in provider (its call log off) on the
 * Phar Lap setting. Each round times the same calls three ways, in an order
 * that turns from round to round: the provider's export directly, the
 * library with the trace off, and the library with the trace on (the trace
 * file in the temporary folder, deleted after each round). Done for
 * Pelmora_ReadInteger against MMDPeekL and Pelmora_ReadDoubleByName against
 * PeekBlockByName, first on one thread and then on four threads at once.
 * The values read are not zero: integers and doubles of up to seventeen
 * digits, so that each line's number is written in full. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "bench_support.h"
#include "standin/standin.h"

typedef int(__stdcall *VoidFn)(void);
typedef int(__stdcall *ReadIntegerFn)(short, unsigned int, int *);
typedef int(__stdcall *WriteIntegerFn)(short, unsigned int, int);
typedef int(__stdcall *ReadDoubleByNameFn)(const char *, unsigned int, double *);
typedef int(__stdcall *WriteDoubleByNameFn)(const char *, unsigned int, double);
typedef int(__cdecl *PeekLFn)(int, unsigned int, int *);
typedef int(__cdecl *PeekBlockFn)(const char *, unsigned int, void *, int);

enum Way { Direct, TraceOff, TraceOn, kWays };
static const char *const kWayNames[kWays] = {"direct", "trace off", "trace on"};

static VoidFn g_init, g_uninit;
static ReadIntegerFn g_readInteger;
static ReadDoubleByNameFn g_readDoubleByName;
static PeekLFn g_peekL;
static PeekBlockFn g_peekBlock;
static char g_tracePath[MAX_PATH];
static volatile int g_sink;


/* One thread's loop; the same offsets and use of the value whatever the
 * way. */
typedef struct Loop {
    int byName; /* 0: integers by number; 1: doubles by name */
    int way;
    int calls;
    HANDLE start; /* a manual-reset event all threads wait for */
} Loop;

static DWORD WINAPI RunLoop(void *argument)
{
    const Loop *loop = (const Loop *)argument;
    int sum = 0, k;
    WaitForSingleObject(loop->start, INFINITE);
    if (!loop->byName) {
        int value = 0;
        for (k = 0; k < loop->calls; ++k) {
            unsigned int offset = (unsigned int)(k & 255) * 4u;
            sum += (loop->way == Direct ? g_peekL(1, offset, &value)
                                        : g_readInteger(1, offset, &value)) +
                   value;
        }
    } else {
        double value = 0;
        for (k = 0; k < loop->calls; ++k) {
            unsigned int offset = (unsigned int)(k & 255) * 8u;
            sum += (loop->way == Direct ? g_peekBlock("daq2", offset, &value, 8)
                                        : g_readDoubleByName("daq2", offset, &value)) +
                   (int)value;
        }
    }
    g_sink = sum;
    return 0;
}

/* Seconds for `threads` threads making `calls` calls each at once, the
 * library bound with the trace on or off as the way asks. */
static double TimeWay(int byName, int way, int threads, int calls)
{
    HANDLE handles[4];
    Loop loop;
    double start, elapsed;
    int t;
    if (way != Direct) {
        g_uninit();
        SetEnvironmentVariableA("PELMORA_TRACE", way == TraceOn ? g_tracePath : NULL);
        if (g_init() != 0) {
            fprintf(stderr, "Pelmora_Init failed\n");
            exit(1);
        }
    }
    loop.byName = byName;
    loop.way = way;
    loop.calls = calls;
    loop.start = CreateEventA(NULL, TRUE, FALSE, NULL);
    for (t = 0; t < threads; ++t)
        handles[t] = CreateThread(NULL, 0, RunLoop, &loop, 0, NULL);
    Sleep(10);
    start = Now();
    SetEvent(loop.start);
    WaitForMultipleObjects((DWORD)threads, handles, TRUE, INFINITE);
    elapsed = Now() - start;
    for (t = 0; t < threads; ++t)
        CloseHandle(handles[t]);
    CloseHandle(loop.start);
    if (way == TraceOn) {
        g_uninit();
        SetEnvironmentVariableA("PELMORA_TRACE", NULL);
        DeleteFileA(g_tracePath);
    }
    return elapsed;
}

static int CompareDoubles(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double Median(double *values, int count)
{
    qsort(values, (size_t)count, sizeof(double), CompareDoubles);
    return values[count / 2];
}

static void Measure(const char *name, const char *direct, int byName, int threads, int rounds,
                    int calls)
{
    double total[kWays] = {0, 0, 0};
    double *onDirect = malloc(sizeof(double) * (size_t)rounds);
    double *onOff = malloc(sizeof(double) * (size_t)rounds);
    double *offDirect = malloc(sizeof(double) * (size_t)rounds);
    int r, i;
    TimeWay(byName, TraceOn, threads, calls / 4 + 1); /* warm-up, not counted */
    for (r = 0; r < rounds; ++r) {
        double seconds[kWays];
        for (i = 0; i < kWays; ++i) {
            int way = (r + i) % kWays;
            seconds[way] = TimeWay(byName, way, threads, calls);
            total[way] += seconds[way];
        }
        onDirect[r] = seconds[TraceOn] / seconds[Direct];
        onOff[r] = seconds[TraceOn] / seconds[TraceOff];
        offDirect[r] = seconds[TraceOff] / seconds[Direct];
    }
    printf("%s (%s direct), %d thread%s at once (%d rounds x %d calls each, interleaved)\n", name,
           direct, threads, threads == 1 ? "" : "s", rounds, calls);
    for (i = 0; i < kWays; ++i)
        printf("  %-10s %8.2f ns/call\n", kWayNames[i],
               total[i] * 1e9 / ((double)rounds * calls));
    printf("  trace on / direct     %7.2f over the run; median of rounds %.2f\n",
           total[TraceOn] / total[Direct], Median(onDirect, rounds));
    printf("  trace on / trace off  %7.2f over the run; median of rounds %.2f\n",
           total[TraceOn] / total[TraceOff], Median(onOff, rounds));
    printf("  trace off / direct    %7.2f over the run; median of rounds %.2f\n\n",
           total[TraceOff] / total[Direct], Median(offDirect, rounds));
    free(onDirect);
    free(onOff);
    free(offDirect);
}

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 7;
    int calls = argc > 2 ? atoi(argv[2]) : 200000;
    HMODULE library, provider;
    StandinSetRecordingFn setRecording;
    WriteIntegerFn writeInteger;
    WriteDoubleByNameFn writeDoubleByName;
    int k, threads;
    if (rounds < 1 || calls < 1 || argc > 3) {
        fprintf(stderr, "usage: pelmora_bench_trace [rounds] [calls-per-round]\n");
        return 2;
    }
    GetTempPathA(MAX_PATH, g_tracePath);
    strcat(g_tracePath, "pelmora-bench-trace.log");
    DeleteFileA(g_tracePath);
    SetEnvironmentVariableA("OS", "PharLap");
    SetEnvironmentVariableA("PELMORA_TRACE", NULL);
    library = LoadLibraryA("pelmora.dll");
    if (library == NULL) {
        fprintf(stderr, "pelmora.dll does not load\n");
        return 1;
    }
    g_init = (VoidFn)Find(library, "Pelmora_Init");
    g_uninit = (VoidFn)Find(library, "Pelmora_Uninit");
    if (g_init() != 0) {
        fprintf(stderr, "Pelmora_Init failed\n");
        return 1;
    }
    /* Held here too, so that the direct calls outlive each Pelmora_Uninit. */
    provider = LoadLibraryA("gaverth.dll");
    setRecording = (StandinSetRecordingFn)Find(provider, STANDIN_SET_RECORDING);
    if (setRecording != NULL)
        setRecording(0);
    g_readInteger = (ReadIntegerFn)Find(library, "Pelmora_ReadInteger");
    g_readDoubleByName = (ReadDoubleByNameFn)Find(library, "Pelmora_ReadDoubleByName");
    g_peekL = (PeekLFn)Find(provider, "MMDPeekL");
    g_peekBlock = (PeekBlockFn)Find(provider, "PeekBlockByName");
    writeInteger = (WriteIntegerFn)Find(library, "Pelmora_WriteInteger");
    writeDoubleByName = (WriteDoubleByNameFn)Find(library, "Pelmora_WriteDoubleByName");
    for (k = 0; k < 256; ++k) {
        writeInteger(1, (unsigned int)k * 4u, k * 7919 - 1000000);
        writeDoubleByName("daq2", (unsigned int)k * 8u, k * 0.1 + 1.0 / 3.0);
    }

    for (threads = 1; threads <= 4; threads += 3) {
        Measure("Pelmora_ReadInteger", "MMDPeekL", 0, threads, rounds, calls);
        Measure("Pelmora_ReadDoubleByName", "PeekBlockByName", 1, threads, rounds, calls);
    }
    g_uninit();
    FreeLibrary(library);
    return 0;
}
