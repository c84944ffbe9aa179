// bench_peer32: the 32-bit side of bench_bridge's measurements.
//   bench_peer32 inproc CALLS     times CALLS in-process Pelmora_ReadInteger
//                                 calls (stand-in, Phar Lap), prints ns/call
//   bench_peer32 pipe NAME        echoes 16-byte messages on the named pipe
//   bench_peer32 line SECTION     answers a cache-line ping by spinning
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Main picks one function by the first argument, and that function's return value becomes the exit
// code. The in-process mode takes its own time and prints it. The other two only answer a partner
// process and run until that partner stops them, so they print nothing.
typedef int(__stdcall *VoidFn)(void);
typedef int(__stdcall *ReadIntegerFn)(short, unsigned int, int *);

namespace {

double Seconds()
{
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

int InProcess(long calls)
{
    // Set before the load, so code the library runs while loading already finds it; only this
    // process's environment changes.
    SetEnvironmentVariableA("OS", "PharLap");
    HMODULE pelmora = LoadLibraryA("pelmora.dll");
    if (pelmora == nullptr)
        return 1;
    auto init = reinterpret_cast<VoidFn>(reinterpret_cast<void *>(GetProcAddress(pelmora, "Pelmora_Init")));
    auto read = reinterpret_cast<ReadIntegerFn>(
        reinterpret_cast<void *>(GetProcAddress(pelmora, "Pelmora_ReadInteger")));
    if (init == nullptr || read == nullptr || init() != 0)
        return 1;
    int value = 0;
    // An untimed warm-up of a tenth of the calls, so first-call costs stay out of the figure:
    // 1000000 calls are preceded by 100000.
    for (long i = 0; i < calls / 10; ++i)
        read(0, 0, &value);
    double start = Seconds();
    for (long i = 0; i < calls; ++i)
        read(0, 0, &value);
    double elapsed = Seconds() - start;
    // Seconds to nanoseconds per call: 0.05 s over 1000000 calls prints 50.000.
    std::printf("%.3f\n", elapsed * 1e9 / static_cast<double>(calls));
    return 0;
}

int Pipe(const char *name)
{
    HANDLE pipe = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        return 1;
    char message[16];
    DWORD got, put;
    // The reads block; a closed pipe or a read of other than 16 bytes ends the echo.
    while (ReadFile(pipe, message, sizeof message, &got, nullptr) && got == sizeof message)
        if (!WriteFile(pipe, message, sizeof message, &put, nullptr))
            break;
    CloseHandle(pipe);
    return 0;
}

// The ping is an odd number, the answer the next even one; 0 ends.
int Line(const char *sectionValue)
{
    // The text is a decimal handle value, which must already be valid in this process, for example
    // by inheritance.
    HANDLE section = reinterpret_cast<HANDLE>(static_cast<intptr_t>(std::strtol(sectionValue, nullptr, 10)));
    auto *word = static_cast<std::atomic<uint32_t> *>(
        MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 64));
    if (word == nullptr)
        return 1;
    uint32_t last = 0;
    for (;;) {
        uint32_t now = word->load(std::memory_order_acquire);
        // This value is odd too, so it must be tested before the ping: now + 1 would wrap to 0.
        if (now == 0xFFFFFFFFu)
            return 0;
        if (now != last && (now & 1) != 0) {
            // Ping 5 is answered with 6, which is even and so not taken for a ping on the next
            // turn.
            last = now + 1;
            word->store(last, std::memory_order_release);
        }
        YieldProcessor();
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "inproc") == 0)
        return InProcess(std::atol(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "pipe") == 0)
        return Pipe(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "line") == 0)
        return Line(argv[2]);
    std::fprintf(stderr, "usage: bench_peer32 inproc CALLS | pipe NAME | line SECTION\n");
    return 2;
}
