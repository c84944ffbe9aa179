#include "support/handle_count.h"

#include <windows.h>

namespace {

// This process's handles, counted by asking for the flags of each handle
// value in turn. The system's handle list would answer in one call, but
// Wine 8's server walks every process's handle table for it and now and
// then crashes there while other processes end, which takes every test
// running beside this one with it. Handle values are multiples of 4 and
// handed out lowest first, so the count stops after a long run of values
// that are no handle.
long ProbedHandleCount()
{
    long count = 0;
    int misses = 0;
    for (ULONG_PTR value = 4; misses < 4096; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
            misses = 0;
        } else {
            ++misses;
        }
    }
    return count;
}

}  // namespace

long OpenHandleCount(const char **how)
{
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) {
        if (how != nullptr)
            *how = "GetProcessHandleCount";
        return static_cast<long>(count);
    }
    if (how != nullptr)
        *how = "handle values probed one by one; GetProcessHandleCount answers 0 here";
    return ProbedHandleCount();
}

