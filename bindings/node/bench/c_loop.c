/* The C side of the Node.js benchmark: the same loop of Pelmora_ReadInteger
 * calls as the JavaScript side makes, in a small DLL that the benchmark
 * loads with koffi, so that both run in one process against the one
 * pelmora.dll that the package loaded. */
#include <windows.h>

typedef int(__stdcall *ReadIntegerFn)(short, unsigned int, int *);

static volatile int g_sink;

static double Now(void)
{
    static LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    if (frequency.QuadPart == 0)
        QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return (double)counter.QuadPart / (double)frequency.QuadPart;
}

/* Seconds for 'calls' reads of device 'device' at the offsets the
 * JavaScript loop uses; -1 if pelmora.dll is not loaded or a call fails. */
__declspec(dllexport) double __cdecl TimeReadIntegerFromC(int device, int calls)
{
    HMODULE library = GetModuleHandleA("pelmora.dll");
    ReadIntegerFn readInteger;
    int value = 0, sum = 0, failed = 0, k;
    double start;
    if (library == NULL)
        return -1;
    readInteger = (ReadIntegerFn)(void *)GetProcAddress(library, "Pelmora_ReadInteger");
    if (readInteger == NULL)
        return -1;
    start = Now();
    for (k = 0; k < calls; ++k) {
        failed |= readInteger((short)device, (unsigned int)(k & 255) * 4u, &value);
        sum += value;
    }
    g_sink = sum;
    return failed != 0 ? -1 : Now() - start;
}
