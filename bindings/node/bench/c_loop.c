/* The C side of the Node.js benchmark: the same loop of Pelmora_ReadInteger
 * calls as the JavaScript side makes, in a small DLL that the benchmark
 * loads with koffi, so that both run in one process against the one
 * pelmora.dll that the package loaded. */
#include <windows.h>

typedef int(__stdcall *ReadIntegerFn)(short, unsigned int, int *);

static volatile int g_sink;

/* Seconds for 'calls' reads of device 'device' at the offsets the
 * JavaScript loop uses; -1 if pelmora.dll is not loaded or a call fails. */
__declspec(dllexport) double __cdecl TimeReadIntegerFromC(int device, int calls)
{
    HMODULE library = GetModuleHandleA("pelmora.dll");
    ReadIntegerFn readInteger;
    LARGE_INTEGER frequency, start, end;
    int value = 0, sum = 0, failed = 0, k;
    if (library == NULL)
        return -1;
    readInteger = (ReadIntegerFn)(void *)GetProcAddress(library, "Pelmora_ReadInteger");
    if (readInteger == NULL)
        return -1;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    for (k = 0; k < calls; ++k) {
        failed |= readInteger((short)device, (unsigned int)(k & 255) * 4u, &value);
        sum += value;
    }
    QueryPerformanceCounter(&end);
    g_sink = sum;
    if (failed != 0)
        return -1;
    return (double)(end.QuadPart - start.QuadPart) / (double)frequency.QuadPart;
}
