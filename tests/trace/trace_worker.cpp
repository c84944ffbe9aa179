// A process of the trace tests on processes: it traces to FILE through
// pelmora.dll and the stand-in, on the Phar Lap setting.
//
//   trace_worker FILE DEVICE THREADS CALLS [COUNTS]
//
// Each of THREADS threads writes the values 0, 1, 2, ... to device DEVICE
// at offset 4 * (its index), CALLS times (0: until the process is killed).
// COUNTS names a shared memory of one LONG per thread where each thread
// stores how many of its calls have returned, for a test that kills the
// process. With PELMORA_TEST_PACE_MS set, each thread sleeps that long
// after each call; with PELMORA_TEST_EXIT_AFTER_MS set, the process ends
// with ExitProcess that long after its threads started, without
// Pelmora_Uninit, while they trace. With PELMORA_TEST_CYCLES set, the
// process does all of it (Pelmora_Init, the threads' calls, Pelmora_Uninit)
// that many times; with PELMORA_TEST_LINGER_MS set, it waits that long after
// its last Pelmora_Uninit before it ends. Exit code 0 when every call
// returned 0, 1 otherwise, 2 on bad usage.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <thread>
#include <vector>

#include "pelmora.h"

namespace {

struct Job {
    short device;
    unsigned calls;
    volatile LONG *counts;  // null when not asked for
    DWORD pace;             // milliseconds after each call
};

bool RunThread(const Job &job, int index)
{
    bool ok = true;
    for (unsigned n = 0; job.calls == 0 || n < job.calls; ++n) {
        ok &= Pelmora_WriteInteger(job.device, 4u * static_cast<unsigned>(index),
                                   static_cast<int>(n)) == 0;
        if (job.counts != nullptr)
            InterlockedExchange(&job.counts[index], static_cast<LONG>(n + 1));
        if (job.pace != 0)
            Sleep(job.pace);
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: trace_worker FILE DEVICE THREADS CALLS [COUNTS]\n");
        return 2;
    }
    const int threadCount = atoi(argv[3]);
    Job job{static_cast<short>(atoi(argv[2])), static_cast<unsigned>(strtoul(argv[4], nullptr, 10)),
            nullptr, 0};
    if (const char *pace = getenv("PELMORA_TEST_PACE_MS"))
        job.pace = static_cast<DWORD>(strtoul(pace, nullptr, 10));
    if (argc == 6) {
        HANDLE section = OpenFileMappingA(FILE_MAP_WRITE, FALSE, argv[5]);
        if (section != nullptr)
            job.counts = static_cast<volatile LONG *>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
        if (job.counts == nullptr) {
            fprintf(stderr, "no shared memory %s\n", argv[5]);
            return 2;
        }
    }
    SetEnvironmentVariableA("OS", "PharLap");
    SetEnvironmentVariableA("PELMORA_TRACE", argv[1]);
    const char *cyclesText = getenv("PELMORA_TEST_CYCLES");
    const unsigned long cycles = cyclesText != nullptr ? strtoul(cyclesText, nullptr, 10) : 1;
    bool ok = true;
    for (unsigned long cycle = 0; cycle < cycles; ++cycle) {
        if (Pelmora_Init() != 0) {
            fprintf(stderr, "Pelmora_Init failed\n");
            return 1;
        }
        std::vector<std::thread> threads;
        std::vector<char> results(static_cast<size_t>(threadCount), 0);
        for (int t = 0; t < threadCount; ++t)
            threads.emplace_back(
                [&job, &results, t] { results[static_cast<size_t>(t)] = RunThread(job, t); });
        if (const char *exitAfter = getenv("PELMORA_TEST_EXIT_AFTER_MS")) {
            Sleep(static_cast<DWORD>(strtoul(exitAfter, nullptr, 10)));
            ExitProcess(0);
        }
        for (std::thread &thread : threads)
            thread.join();
        Pelmora_Uninit();
        for (char result : results)
            ok &= result != 0;
    }
    if (const char *linger = getenv("PELMORA_TEST_LINGER_MS"))
        Sleep(static_cast<DWORD>(strtoul(linger, nullptr, 10)));
    return ok ? 0 : 1;
}
