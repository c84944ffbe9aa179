/* pelmora_bench_trace: the cost of an access operation with the call trace
 * on, against the provider's own export called directly and against the
 * same operation with the trace off, measured side by side in one run; and
 * how many lines a second the trace writes when calls come faster than
 * that.
 *
 *   pelmora_bench_trace [--before DLL] [rounds] [calls-per-round]
 *
 * (0 rounds: only the rate sustained.)
 *
 * Loads pelmora.dll and the stand-in provider (its call log off) on the
 * Phar Lap setting. Each round times the same calls three ways, in an order
 * that turns from round to round: the provider's export directly, the
 * library with the trace off, and the library with the trace on (the trace
 * file in the temporary folder, deleted after each round). With --before,
 * a fourth way: the pelmora.dll of another build (copied beside the trace
 * file under a name of its own, so that both load at once) with the trace
 * on, so that the two builds' figures come from the same run. The calls come
 * in bursts of 2048 a thread, with a pause of 10 ms after each that is not
 * timed: a burst fits in the thread's ring, so what is timed is the cost of
 * a traced call to the calling thread, not the wait for the flusher when
 * calls come faster than it writes their lines. Done for Pelmora_ReadInteger,
 * Pelmora_ReadDouble and Pelmora_WriteDouble against MMDPeekL, MMDPeekFD and
 * MMDPokeFD, and for Pelmora_ReadIntegerByName, Pelmora_ReadDoubleByName and
 * Pelmora_WriteDoubleByName against PeekBlockByName and PokeBlockByName,
 * first on one thread and then on four threads at once.
 * The values read are not zero: integers of seven digits and doubles whose
 * shortest text has seventeen, so that each line's number is written in
 * full.
 *
 * Then the rate the trace sustains: one, four and eight threads make calls
 * as fast as they can, without pauses, until Pelmora_Uninit has written
 * every line; lines a second over that time, for each build. */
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
typedef int(__cdecl *PokeDFn)(int, unsigned int, const double *);
typedef int(__cdecl *PeekBlockFn)(const char *, unsigned int, void *, int);
typedef int(__cdecl *PokeBlockFn)(const char *, unsigned int, const void *, int);

/* A pelmora.dll: this build's, or the one given with --before. */
typedef struct Library {
    VoidFn init, uninit;
    ReadIntegerFn readInteger;
    ReadDoubleFn readDouble;
    WriteDoubleFn writeDouble;
    ReadIntegerByNameFn readIntegerByName;
    ReadDoubleByNameFn readDoubleByName;
    WriteDoubleByNameFn writeDoubleByName;
} Library;

enum Way { Direct, TraceOff, TraceOn, BeforeOn, kWays };
static const char *const kWayNames[kWays] = {"direct", "trace off", "trace on", "before on"};
static int g_ways = BeforeOn; /* kWays with --before */

static Library g_libraries[2]; /* this build's, the one before */
static PeekLFn g_peekL;
static PeekDFn g_peekD;
static PokeDFn g_pokeD;
static PeekBlockFn g_peekBlock;
static PokeBlockFn g_pokeBlock;
static char g_tracePath[MAX_PATH];
static volatile int g_sink;

/* The calls measured. */
enum Call {
    IntegerByNumber,
    DoubleByNumber,
    WriteDoubleByNumber,
    IntegerByName,
    DoubleByName,
    WriteDoubleByName,
    kCalls
};
static const char *const kCallNames[kCalls][2] = {
    {"Pelmora_ReadInteger", "MMDPeekL"},
    {"Pelmora_ReadDouble", "MMDPeekFD"},
    {"Pelmora_WriteDouble", "MMDPokeFD"},
    {"Pelmora_ReadIntegerByName", "PeekBlockByName"},
    {"Pelmora_ReadDoubleByName", "PeekBlockByName"},
    {"Pelmora_WriteDoubleByName", "PokeBlockByName"},
};

enum { kBurst = 2048, kPauseMs = 10, kMaxThreads = 8 };

/* One thread's loop; the same offsets and use of the value whatever the
 * way. */
typedef struct Loop {
    int call;
    int way;
    int calls;
    int burst;    /* calls between pauses; 0: none */
    HANDLE start; /* a manual-reset event all threads wait for */
    double seconds[kMaxThreads]; /* each thread's time in its calls */
    double best[kMaxThreads];    /* each thread's least time a call over one burst */
    double *bursts;              /* each burst's time a call, thread after thread */
    int burstsEach;              /* room in bursts for each thread */
} Loop;

typedef struct Thread {
    Loop *loop;
    int index;
} Thread;

/* The doubles written: the values read back, whose text has 17 digits. */
static double g_reals[256];

static int Calls(int call, int way, int from, int to)
{
    const Library *lib = &g_libraries[way == BeforeOn ? 1 : 0];
    const int direct = way == Direct;
    int sum = 0, k;
    int integer = 0;
    double real = 0;
    for (k = from; k < to; ++k) {
        unsigned int slot = (unsigned int)(k & 255);
        switch (call) {
        case IntegerByNumber:
            sum += (direct ? g_peekL(1, slot * 4u, &integer)
                           : lib->readInteger(1, slot * 4u, &integer)) +
                   integer;
            break;
        case DoubleByNumber:
            sum += (direct ? g_peekD(1, 1024u + slot * 8u, &real)
                           : lib->readDouble(1, 1024u + slot * 8u, &real)) +
                   (int)real;
            break;
        case WriteDoubleByNumber:
            sum += direct ? g_pokeD(1, 1024u + slot * 8u, &g_reals[slot])
                          : lib->writeDouble(1, 1024u + slot * 8u, g_reals[slot]);
            break;
        case IntegerByName:
            sum += (direct ? g_peekBlock("daq2", slot * 4u, &integer, 4)
                           : lib->readIntegerByName("daq2", slot * 4u, &integer)) +
                   integer;
            break;
        case DoubleByName:
            sum += (direct ? g_peekBlock("daq2", 1024u + slot * 8u, &real, 8)
                           : lib->readDoubleByName("daq2", 1024u + slot * 8u, &real)) +
                   (int)real;
            break;
        default:
            sum += direct ? g_pokeBlock("daq2", 1024u + slot * 8u, &g_reals[slot], 8)
                          : lib->writeDoubleByName("daq2", 1024u + slot * 8u, g_reals[slot]);
            break;
        }
    }
    return sum;
}

static DWORD WINAPI RunLoop(void *argument)
{
    const Thread *thread = (const Thread *)argument;
    Loop *loop = thread->loop;
    int sum = 0, done = 0, n = 0;
    double seconds = 0, best = 1e30;
    const int burst = loop->burst > 0 ? loop->burst : loop->calls;
    WaitForSingleObject(loop->start, INFINITE);
    while (done < loop->calls) {
        int to = done + burst < loop->calls ? done + burst : loop->calls;
        double start = Now();
        sum += Calls(loop->call, loop->way, done, to);
        start = Now() - start;
        seconds += start;
        if (start / (to - done) < best)
            best = start / (to - done);
        if (loop->bursts != NULL && n < loop->burstsEach)
            loop->bursts[thread->index * loop->burstsEach + n++] = start / (to - done);
        done = to;
        if (loop->burst > 0)
            Sleep(kPauseMs);
    }
    loop->seconds[thread->index] = seconds;
    loop->best[thread->index] = best;
    g_sink = sum;
    return 0;
}

/* Binds the library of the way, with the trace on or off; the other is
 * left unbound (Uninit on a library never bound does nothing). */
static void Bind(int way)
{
    const Library *lib = &g_libraries[way == BeforeOn ? 1 : 0];
    g_libraries[0].uninit();
    if (g_libraries[1].uninit != NULL)
        g_libraries[1].uninit();
    SetEnvironmentVariableA("PELMORA_TRACE", way == TraceOff ? NULL : g_tracePath);
    if (lib->init() != 0) {
        fprintf(stderr, "Pelmora_Init failed\n");
        exit(1);
    }
}

static void Unbind(int way)
{
    g_libraries[way == BeforeOn ? 1 : 0].uninit();
    SetEnvironmentVariableA("PELMORA_TRACE", NULL);
    DeleteFileA(g_tracePath);
}

/* Starts `threads` threads running the loop and waits for them; the
 * seconds from their start until they end. */
static double RunThreads(Loop *loop, int threads)
{
    HANDLE handles[kMaxThreads];
    Thread each[kMaxThreads];
    double start;
    int t;
    loop->start = CreateEventA(NULL, TRUE, FALSE, NULL);
    for (t = 0; t < threads; ++t) {
        each[t].loop = loop;
        each[t].index = t;
        handles[t] = CreateThread(NULL, 0, RunLoop, &each[t], 0, NULL);
    }
    Sleep(10);
    start = Now();
    SetEvent(loop->start);
    WaitForMultipleObjects((DWORD)threads, handles, TRUE, INFINITE);
    start = Now() - start;
    for (t = 0; t < threads; ++t)
        CloseHandle(handles[t]);
    CloseHandle(loop->start);
    return start;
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

/* Seconds a call for `threads` threads making `calls` calls each at once,
 * in bursts, the library bound with the trace on or off as the way asks:
 * the mean of the threads' time in their calls; `median` gets the median
 * burst's (a burst in which the thread lost the processor counts as one
 * burst, not as all the time it lost). */
static double TimeWay(int call, int way, int threads, int calls, double *best, double *median)
{
    Loop loop;
    double sum = 0;
    int t;
    if (way != Direct)
        Bind(way);
    loop.call = call;
    loop.way = way;
    loop.calls = calls;
    loop.burst = kBurst;
    loop.burstsEach = (calls + kBurst - 1) / kBurst;
    loop.bursts = malloc(sizeof(double) * (size_t)(loop.burstsEach * threads));
    RunThreads(&loop, threads);
    for (t = 0; t < threads; ++t) {
        sum += loop.seconds[t];
        if (loop.best[t] < *best)
            *best = loop.best[t];
    }
    *median = Median(loop.bursts, loop.burstsEach * threads);
    free(loop.bursts);
    if (way == TraceOn || way == BeforeOn)
        Unbind(way);
    return sum / threads / calls;
}

/* Lines a second that `threads` threads tracing as fast as they can get
 * written: from their start until Pelmora_Uninit has written every line. */
static double SustainedRate(int call, int way, int threads, int calls)
{
    Loop loop;
    double elapsed, start;
    Bind(way);
    loop.call = call;
    loop.way = way;
    loop.calls = calls;
    loop.burst = 0;
    loop.bursts = NULL;
    start = Now();
    RunThreads(&loop, threads);
    g_libraries[way == BeforeOn ? 1 : 0].uninit();
    elapsed = Now() - start - 0.010; /* RunThreads' pause before the start */
    Unbind(way);
    return (double)threads * calls / elapsed;
}

static void Measure(int call, int threads, int rounds, int calls)
{
    double total[kWays] = {0, 0, 0, 0};
    double best[kWays] = {1e30, 1e30, 1e30, 1e30};
    double *added[kWays], *addedMedian[kWays];
    double *onDirect = malloc(sizeof(double) * (size_t)rounds);
    double *onOff = malloc(sizeof(double) * (size_t)rounds);
    double *offDirect = malloc(sizeof(double) * (size_t)rounds);
    int r, i;
    double ignored = 0, ignoredToo = 0;
    for (i = 0; i < kWays; ++i) {
        added[i] = malloc(sizeof(double) * (size_t)rounds);
        addedMedian[i] = malloc(sizeof(double) * (size_t)rounds);
    }
    /* warm-up, not counted */
    TimeWay(call, TraceOn, threads, calls / 4 + 1, &ignored, &ignoredToo);
    if (g_ways > BeforeOn)
        TimeWay(call, BeforeOn, threads, calls / 4 + 1, &ignored, &ignoredToo);
    for (r = 0; r < rounds; ++r) {
        double seconds[kWays] = {0, 0, 0, 0}, median[kWays] = {0, 0, 0, 0};
        for (i = 0; i < g_ways; ++i) {
            int way = (r + i) % g_ways;
            seconds[way] = TimeWay(call, way, threads, calls, &best[way], &median[way]);
            total[way] += seconds[way];
        }
        for (i = 0; i < g_ways; ++i) {
            added[i][r] = (seconds[i] - seconds[Direct]) * 1e9;
            addedMedian[i][r] = (median[i] - median[Direct]) * 1e9;
        }
        onDirect[r] = seconds[TraceOn] / seconds[Direct];
        onOff[r] = seconds[TraceOn] / seconds[TraceOff];
        offDirect[r] = seconds[TraceOff] / seconds[Direct];
    }
    printf("%s (%s direct), %d thread%s at once (%d rounds x %d calls each, interleaved, in "
           "bursts of %d)\n",
           kCallNames[call][0], kCallNames[call][1], threads, threads == 1 ? "" : "s", rounds,
           calls, kBurst);
    for (i = 0; i < g_ways; ++i)
        printf("  %-10s %8.2f ns/call; best burst %.2f\n", kWayNames[i], total[i] * 1e9 / rounds,
               best[i] * 1e9);
    for (i = TraceOn; i < g_ways; ++i)
        printf("  %-6s on - direct   %7.2f ns/call added; median of rounds %.2f; median "
               "bursts' %.2f; best bursts' %.2f\n",
               i == TraceOn ? "trace" : "before",
               (total[i] - total[Direct]) * 1e9 / rounds, Median(added[i], rounds),
               Median(addedMedian[i], rounds), (best[i] - best[Direct]) * 1e9);
    printf("  trace off - direct    %7.2f ns/call added\n",
           (total[TraceOff] - total[Direct]) * 1e9 / rounds);
    printf("  trace on / direct     %7.2f over the run; median of rounds %.2f\n",
           total[TraceOn] / total[Direct], Median(onDirect, rounds));
    printf("  trace on / trace off  %7.2f over the run; median of rounds %.2f\n",
           total[TraceOn] / total[TraceOff], Median(onOff, rounds));
    printf("  trace off / direct    %7.2f over the run; median of rounds %.2f\n\n",
           total[TraceOff] / total[Direct], Median(offDirect, rounds));
    for (i = 0; i < kWays; ++i) {
        free(added[i]);
        free(addedMedian[i]);
    }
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

/* The exports of a pelmora.dll; false when one is missing. */
static int FindLibrary(HMODULE module, Library *lib)
{
    lib->init = (VoidFn)Find(module, "Pelmora_Init");
    lib->uninit = (VoidFn)Find(module, "Pelmora_Uninit");
    lib->readInteger = (ReadIntegerFn)Find(module, "Pelmora_ReadInteger");
    lib->readDouble = (ReadDoubleFn)Find(module, "Pelmora_ReadDouble");
    lib->writeDouble = (WriteDoubleFn)Find(module, "Pelmora_WriteDouble");
    lib->readIntegerByName = (ReadIntegerByNameFn)Find(module, "Pelmora_ReadIntegerByName");
    lib->readDoubleByName = (ReadDoubleByNameFn)Find(module, "Pelmora_ReadDoubleByName");
    lib->writeDoubleByName = (WriteDoubleByNameFn)Find(module, "Pelmora_WriteDoubleByName");
    return lib->init && lib->uninit && lib->readInteger && lib->readDouble && lib->writeDouble &&
           lib->readIntegerByName && lib->readDoubleByName && lib->writeDoubleByName;
}

int main(int argc, char **argv)
{
    int rounds = 7, calls = 200000, argi = 1, numbers = 0;
    const char *before = NULL;
    char beforeCopy[MAX_PATH];
    HMODULE library, provider, beforeLibrary = NULL;
    StandinSetRecordingFn setRecording;
    WriteIntegerFn writeInteger;
    int k, threads, call, way;
    if (argi + 1 < argc && strcmp(argv[argi], "--before") == 0) {
        before = argv[argi + 1];
        argi += 2;
    }
    for (; argi < argc; ++argi, ++numbers) {
        if (numbers == 0)
            rounds = atoi(argv[argi]);
        else if (numbers == 1)
            calls = atoi(argv[argi]);
    }
    if (rounds < 0 || calls < 1 || numbers > 2) {
        fprintf(stderr, "usage: pelmora_bench_trace [--before DLL] [rounds] [calls-per-round]\n");
        return 2;
    }
    GetTempPathA(MAX_PATH, g_tracePath);
    strcpy(beforeCopy, g_tracePath);
    strcat(g_tracePath, "pelmora-bench-trace.log");
    strcat(beforeCopy, "pelmora-bench-before.dll");
    DeleteFileA(g_tracePath);
    SetEnvironmentVariableA("OS", "PharLap");
    SetEnvironmentVariableA("PELMORA_TRACE", NULL);
    library = LoadLibraryA("pelmora.dll");
    if (library == NULL || !FindLibrary(library, &g_libraries[0])) {
        fprintf(stderr, "pelmora.dll does not load\n");
        return 1;
    }
    if (before != NULL) {
        /* Under a name of its own, so that the loader does not take it for
         * the pelmora.dll loaded already. */
        if (!CopyFileA(before, beforeCopy, FALSE) ||
            (beforeLibrary = LoadLibraryA(beforeCopy)) == NULL ||
            !FindLibrary(beforeLibrary, &g_libraries[1])) {
            fprintf(stderr, "%s does not load\n", before);
            return 1;
        }
        g_ways = kWays;
    }
    if (g_libraries[0].init() != 0) {
        fprintf(stderr, "Pelmora_Init failed\n");
        return 1;
    }
    /* Held here too, so that the direct calls outlive each Pelmora_Uninit. */
    provider = LoadLibraryA("gaverth.dll");
    setRecording = (StandinSetRecordingFn)Find(provider, STANDIN_SET_RECORDING);
    if (setRecording != NULL)
        setRecording(0);
    g_peekL = (PeekLFn)Find(provider, "MMDPeekL");
    g_peekD = (PeekDFn)Find(provider, "MMDPeekFD");
    g_pokeD = (PokeDFn)Find(provider, "MMDPokeFD");
    g_peekBlock = (PeekBlockFn)Find(provider, "PeekBlockByName");
    g_pokeBlock = (PokeBlockFn)Find(provider, "PokeBlockByName");
    writeInteger = (WriteIntegerFn)Find(library, "Pelmora_WriteInteger");
    for (k = 0; k < 256; ++k) {
        g_reals[k] = SeventeenDigits(k * 0.1 + 1.0 / 3.0);
        writeInteger(1, (unsigned int)k * 4u, k * 7919 - 4000000);
        g_libraries[0].writeDouble(1, 1024u + (unsigned int)k * 8u, g_reals[k]);
        writeInteger(2, (unsigned int)k * 4u, k * 7919 - 4000000);
        g_libraries[0].writeDoubleByName("daq2", 1024u + (unsigned int)k * 8u, g_reals[k]);
    }
    if (before != NULL)
        printf("before: %s\n\n", before);

    for (threads = 1; rounds > 0 && threads <= 4; threads += 3)
        for (call = 0; call < kCalls; ++call)
            Measure(call, threads, rounds, calls);
    printf("Lines a second with calls as fast as threads make them, until Pelmora_Uninit has "
           "written them (%d calls in all)\n", calls * 20);
    for (threads = 1; threads <= kMaxThreads; threads = threads == 1 ? 4 : threads * 2)
        for (call = 0; call < kCalls; call += 4) {
            printf("  %-26s %d thread%s", kCallNames[call][0], threads, threads == 1 ? " " : "s");
            for (way = TraceOn; way < g_ways; ++way)
                printf("  %s %10.0f lines/s", way == TraceOn ? "this" : "before",
                       SustainedRate(call, way, threads, calls * 20 / threads));
            printf("\n");
        }
    g_libraries[0].uninit();
    FreeLibrary(library);
    if (beforeLibrary != NULL) {
        FreeLibrary(beforeLibrary);
        DeleteFileA(beforeCopy);
    }
    return 0;
}
