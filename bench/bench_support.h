/* What the benchmark programs share: exports looked up by name, and the
 * time from the performance counter. */
#ifndef PELMORA_BENCH_SUPPORT_H
#define PELMORA_BENCH_SUPPORT_H

#include <windows.h>

typedef void (*AnyFn)(void);

static AnyFn Find(HMODULE module, const char *name)
{
    return (AnyFn)(void *)GetProcAddress(module, name);
}

/* Seconds since an arbitrary start. */
static double Now(void)
{
    static LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    if (frequency.QuadPart == 0)
        QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return (double)counter.QuadPart / (double)frequency.QuadPart;
}

#endif
