/* pelmora_bench_trace: the cost of an access operation with the call trace
 * on, against the provider's own export called directly and against the
 * same operation with the trace off, measured side by side in one run; and
 * how many lines a second the trace writes when calls come faster than
 * that.
 *
 *   pelmora_bench_trace [rounds] [calls-per-round]
 *
 * Loads pelmora.dll and the stand-in provider (its call log off) on the
 * Phar Lap setting. Each round times the same calls three ways, in an order
 * that turns from round to round: the provider's export directly, the
 * library with the trace off, and the library with the trace on (the trace
 * file in the temporary folder, deleted after each round). The calls come
 * in bursts of 2048 a thread, with a pause of 10 ms after each that is not
 * timed: a burst fits in the thread's ring, so what is timed is the cost of
 * a traced call to the calling thread, not the wait for the flusher when
 * calls come faster than it writes their lines. Done for Pelmora_ReadInteger
 * and Pelmora_ReadDouble against MMDPeekL and MMDPeekFD, and for
 * Pelmora_ReadIntegerByName and Pelmora_ReadDoubleByName against
 * PeekBlockByName, first on one thread and then on four threads at once.
 * The values read are not zero: integers of seven digits and doubles whose
 * shortest text has seventeen, so that each line's number is written in
 * full.
 *
 * Then the rate the trace sustains: one and four threads make calls as fast
 * as they can, without pauses, until Pelmora_Uninit has written every line;
 * lines a second over that time. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "bench_support.h"
#include "standin/standin.h"

typedef int(__stdcall *VoidFn)(void);
typedef int(__stdcall *ReadIntegerFn)(short, unsigned int, int *);
typedef int(__stdcall *WriteIntegerFn)(short, unsigned int, int);
typedef int(__stdcall *ReadDoubleFn)(short, unsigned int, double *);
typedef int(__stdcall *WriteDoubleFn)(short, unsigned int, double);
typedef int(__stdcall *ReadIntegerByNameFn)(const char *, unsigned int, int *);
typedef int(__stdcall *ReadDoubleByNameFn)(const char *, unsigned int, double *);
typedef int(__stdcall *WriteDoubleByNameFn)(const char *, unsigned int, double);
typedef int(__cdecl *PeekLFn)(int, unsigned int, int *);
typedef int(__cdecl *PeekDFn)(int, unsigned int, double *);
typedef int(__cdecl *PeekBlockFn)(const char *, unsigned int, void *, int);

enum Way { Direct, TraceOff, TraceOn, kWays };
static const char *const kWayNames[kWays] = {"direct", "trace off", "trace on"};

static VoidFn g_init, g_uninit;
static ReadIntegerFn g_readInteger;
static ReadDoubleFn g_readDouble;
static ReadIntegerByNameFn g_readIntegerByName;
static ReadDoubleByNameFn g_readDoubleByName;
static PeekLFn g_peekL;
static PeekDFn g_peekD;
static PeekBlockFn g_peekBlock;
static char g_tracePath[MAX_PATH];
static volatile int g_sink;


/* The calls measured. */
enum Call { IntegerByNumber, DoubleByNumber, IntegerByName, DoubleByName, kCalls };
static const char *const kCallNames[kCalls][2] = {
    {"Pelmora_ReadInteger", "MMDPeekL"},
    {"Pelmora_ReadDouble", "MMDPeekFD"},
    {"Pelmora_ReadIntegerByName", "PeekBlockByName"},
    {"Pelmora_ReadDoubleByName", "PeekBlockByName"},
};

enum { kBurst = 2048, kPauseMs = 10 };

/* One thread's loop; the same offsets and use of the value whatever the
 * way. */
typedef struct Loop {
    int call;
    int way;
    int calls;
    int burst;    /* calls between pauses; 0: none */
    HANDLE start; /* a manual-reset event all threads wait for */
    double seconds[4]; /* each thread's time in its calls */
    double best[4];    /* each thread's least time a call over one burst */
} Loop;

typedef struct Thread {
    Loop *loop;
    int index;
} Thread;

static int Calls(int call, int direct, int from, int to)
{
    int sum = 0, k;
    int integer = 0;
    double real = 0;
    for (k = from; k < to; ++k) {
        unsigned int slot = (unsigned int)(k & 255);
        switch (call) {
        case IntegerByNumber:
            sum += (direct ? g_peekL(1, slot * 4u, &integer) : g_readInteger(1, slot * 4u, &integer)) +
                   integer;
            break;
        case DoubleByNumber:
            sum += (direct ? g_peekD(1, 1024u + slot * 8u, &real)
                           : g_readDouble(1, 1024u + slot * 8u, &real)) +
                   (int)real;
            break;
        case IntegerByName:
            sum += (direct ? g_peekBlock("daq2", slot * 4u, &integer, 4)
                           : g_readIntegerByName("daq2", slot * 4u, &integer)) +
                   integer;
            break;
        default:
            sum += (direct ? g_peekBlock("daq2", 1024u + slot * 8u, &real, 8)
                           : g_readDoubleByName("daq2", 1024u + slot * 8u, &real)) +
                   (int)real;
            break;
        }
    }
    return sum;
}

static DWORD WINAPI RunLoop(void *argument)
{
    const Thread *thread = (const Thread *)argument;
    Loop *loop = thread->loop;
    int sum = 0, done = 0;
    double seconds = 0, best = 1e30;
    const int burst = loop->burst > 0 ? loop->burst : loop->calls;
    WaitForSingleObject(loop->start, INFINITE);
    while (done < loop->calls) {
        int to = done + burst < loop->calls ? done + burst : loop->calls;
        double start = Now();
        sum += Calls(loop->call, loop->way == Direct, done, to);
        start = Now() - start;
        seconds += start;
        if (start / (to - done) < best)
            best = start / (to - done);
        done = to;
        if (loop->burst > 0)
            Sleep(kPauseMs);
    }
    loop->seconds[thread->index] = seconds;
    loop->best[thread->index] = best;
    g_sink = sum;
    return 0;
}

static void Bind(int way)
{
    g_uninit();
    SetEnvironmentVariableA("PELMORA_TRACE", way == TraceOn ? g_tracePath : NULL);
    if (g_init() != 0) {
        fprintf(stderr, "Pelmora_Init failed\n");
        exit(1);
    }
}

static void Unbind(void)
{
    g_uninit();
    SetEnvironmentVariableA("PELMORA_TRACE", NULL);
    DeleteFileA(g_tracePath);
}

/* Seconds a call for `threads` threads making `calls` calls each at once,
 * in bursts, the library bound with the trace on or off as the way asks:
 * the mean of the threads' time in their calls. */
static double TimeWay(int call, int way, int threads, int calls, double *best)
{
    HANDLE handles[4];
    Thread each[4];
    Loop loop;
    double sum = 0;
    int t;
    if (way != Direct)
        Bind(way);
    loop.call = call;
    loop.way = way;
    loop.calls = calls;
    loop.burst = kBurst;
    loop.start = CreateEventA(NULL, TRUE, FALSE, NULL);
    for (t = 0; t < threads; ++t) {
        each[t].loop = &loop;
        each[t].index = t;
        handles[t] = CreateThread(NULL, 0, RunLoop, &each[t], 0, NULL);
    }
    Sleep(10);
    SetEvent(loop.start);
    WaitForMultipleObjects((DWORD)threads, handles, TRUE, INFINITE);
    for (t = 0; t < threads; ++t) {
        CloseHandle(handles[t]);
        sum += loop.seconds[t];
        if (loop.best[t] < *best)
            *best = loop.best[t];
    }
    CloseHandle(loop.start);
    if (way == TraceOn)
        Unbind();
    return sum / threads / calls;
}

/* Lines a second that `threads` threads tracing as fast as they can get
 * written: from their start until Pelmora_Uninit has written every line. */
static double SustainedRate(int call, int threads, int calls)
{
    HANDLE handles[4];
    Thread each[4];
    Loop loop;
    double start, elapsed;
    int t;
    Bind(TraceOn);
    loop.call = call;
    loop.way = TraceOn;
    loop.calls = calls;
    loop.burst = 0;
    loop.start = CreateEventA(NULL, TRUE, FALSE, NULL);
    for (t = 0; t < threads; ++t) {
        each[t].loop = &loop;
        each[t].index = t;
        handles[t] = CreateThread(NULL, 0, RunLoop, &each[t], 0, NULL);
    }
    Sleep(10);
    start = Now();
    SetEvent(loop.start);
    WaitForMultipleObjects((DWORD)threads, handles, TRUE, INFINITE);
    g_uninit();
    elapsed = Now() - start;
    for (t = 0; t < threads; ++t)
        CloseHandle(handles[t]);
    CloseHandle(loop.start);
    Unbind();
    return (double)threads * calls / elapsed;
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

static void Measure(int call, int threads, int rounds, int calls)
{
    double total[kWays] = {0, 0, 0};
    double best[kWays] = {1e30, 1e30, 1e30};
    double *onDirect = malloc(sizeof(double) * (size_t)rounds);
    double *onOff = malloc(sizeof(double) * (size_t)rounds);
    double *offDirect = malloc(sizeof(double) * (size_t)rounds);
    int r, i;
    double ignored = 0;
    TimeWay(call, TraceOn, threads, calls / 4 + 1, &ignored); /* warm-up, not counted */
    for (r = 0; r < rounds; ++r) {
        double seconds[kWays];
        for (i = 0; i < kWays; ++i) {
            int way = (r + i) % kWays;
            seconds[way] = TimeWay(call, way, threads, calls, &best[way]);
            total[way] += seconds[way];
        }
        onDirect[r] = seconds[TraceOn] / seconds[Direct];
        onOff[r] = seconds[TraceOn] / seconds[TraceOff];
        offDirect[r] = seconds[TraceOff] / seconds[Direct];
    }
    printf("%s (%s direct), %d thread%s at once (%d rounds x %d calls each, interleaved, in "
           "bursts of %d)\n",
           kCallNames[call][0], kCallNames[call][1], threads, threads == 1 ? "" : "s", rounds,
           calls, kBurst);
    for (i = 0; i < kWays; ++i)
        printf("  %-10s %8.2f ns/call; best burst %.2f\n", kWayNames[i], total[i] * 1e9 / rounds,
               best[i] * 1e9);
    printf("  trace on - direct     %7.2f ns/call added; best bursts' %.2f\n",
           (total[TraceOn] - total[Direct]) * 1e9 / rounds, (best[TraceOn] - best[Direct]) * 1e9);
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

/* The first double from `from` on whose shortest text has seventeen
 * digits. */
static double SeventeenDigits(double from)
{
    char text[40];
    double value = from;
    int step;
    for (step = 0; step < 1000; ++step) {
        snprintf(text, sizeof text, "%.16g", value);
        if (strtod(text, NULL) != value)
            return value;
        value = nextafter(value, 1e300);
    }
    return value;
}

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 7;
    int calls = argc > 2 ? atoi(argv[2]) : 200000;
    HMODULE library, provider;
    StandinSetRecordingFn setRecording;
    WriteIntegerFn writeInteger;
    WriteDoubleFn writeDouble;
    WriteDoubleByNameFn writeDoubleByName;
    int k, threads, call;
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
    g_readDouble = (ReadDoubleFn)Find(library, "Pelmora_ReadDouble");
    g_readIntegerByName = (ReadIntegerByNameFn)Find(library, "Pelmora_ReadIntegerByName");
    g_readDoubleByName = (ReadDoubleByNameFn)Find(library, "Pelmora_ReadDoubleByName");
    g_peekL = (PeekLFn)Find(provider, "MMDPeekL");
    g_peekD = (PeekDFn)Find(provider, "MMDPeekFD");
    g_peekBlock = (PeekBlockFn)Find(provider, "PeekBlockByName");
    writeInteger = (WriteIntegerFn)Find(library, "Pelmora_WriteInteger");
    writeDouble = (WriteDoubleFn)Find(library, "Pelmora_WriteDouble");
    writeDoubleByName = (WriteDoubleByNameFn)Find(library, "Pelmora_WriteDoubleByName");
    for (k = 0; k < 256; ++k) {
        const double real = SeventeenDigits(k * 0.1 + 1.0 / 3.0);
        writeInteger(1, (unsigned int)k * 4u, k * 7919 - 4000000);
        writeDouble(1, 1024u + (unsigned int)k * 8u, real);
        writeInteger(2, (unsigned int)k * 4u, k * 7919 - 4000000);
        writeDoubleByName("daq2", 1024u + (unsigned int)k * 8u, real);
    }

    for (threads = 1; threads <= 4; threads += 3)
        for (call = 0; call < kCalls; ++call)
            Measure(call, threads, rounds, calls);
    printf("Lines a second with calls as fast as threads make them, until Pelmora_Uninit has "
           "written them (%d calls a thread)\n", calls * 5);
    for (threads = 1; threads <= 4; threads += 3)
        for (call = 0; call < kCalls; call += 3)
            printf("  %-26s %d thread%s %10.0f lines/s\n", kCallNames[call][0], threads,
                   threads == 1 ? " " : "s", SustainedRate(call, threads, calls * 5));
    g_uninit();
    FreeLibrary(library);
    return 0;
}
