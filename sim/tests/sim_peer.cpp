// A second process for the simulator's tests: it loads the simulator, and
// pelmora.dll on the Phar Lap setting, and does one thing through them.
//
//   sim_peer write-int NUMBER OFFSET VALUE
//   sim_peer read-int NUMBER OFFSET          prints the value
//   sim_peer read-double NAME OFFSET         prints the value, %.17g
//   sim_peer reset NUMBER                    PelmoraSimResetDevice
//   sim_peer rewrite NUMBER NAME OFFSET MS   rewrites torn-read patterns at
//                                            OFFSET, +8 and +16 until a
//                                            non-zero int is at +24, or
//                                            for MS at most
//
// Exit code 0 on success, 1 when a call fails, 2 on bad usage, 3 when the
// simulator or the library does not load.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "pelmora_sim.h"
#include "sim_support.h"
#include "support/torn_pattern.h"

namespace {

typedef int(__stdcall *InitFn)(void);
typedef int(__stdcall *WriteIntegerFn)(short, unsigned int, int);
typedef int(__stdcall *ReadIntegerFn)(short, unsigned int, int *);
typedef int(__stdcall *ReadDoubleByNameFn)(const char *, unsigned int, double *);
typedef int(__stdcall *WriteDoubleFn)(short, unsigned int, double);
typedef int(__stdcall *WriteDoubleByNameFn)(const char *, unsigned int, double);

HMODULE g_library;

template <typename Fn>
Fn Export(HMODULE module, const char *name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

int Status(const char *call, int status)
{
    if (status != 0)
        fprintf(stderr, "sim_peer: %s returned %d\n", call, status);
    return status == 0 ? 0 : 1;
}

// The patterns of support/torn_pattern.h, written without pause for ms milliseconds:
// a double by number at offset, the same by name at offset + 8, an int at
// offset + 16.
int Rewrite(short number, const char *name, unsigned int offset, DWORD ms)
{
    auto writeDouble = Export<WriteDoubleFn>(g_library, "Pelmora_WriteDouble");
    auto writeDoubleByName = Export<WriteDoubleByNameFn>(g_library, "Pelmora_WriteDoubleByName");
    auto writeInteger = Export<WriteIntegerFn>(g_library, "Pelmora_WriteInteger");
    auto readInteger = Export<ReadIntegerFn>(g_library, "Pelmora_ReadInteger");
    DWORD start = GetTickCount();
    unsigned long writes = 0;
    int stop = 0;
    for (uint32_t k = 1; stop == 0 && GetTickCount() - start < ms; ++k) {
        if (k % 256 == 0 && readInteger(number, offset + 24, &stop) != 0)
            return Status("a read", -1);
        uint64_t bits = DoublePattern(k);
        double value;
        memcpy(&value, &bits, sizeof value);
        if (writeDouble(number, offset, value) != 0 ||
            writeDoubleByName(name, offset + 8, value) != 0 ||
            writeInteger(number, offset + 16, static_cast<int>(IntPattern(k))) != 0)
            return Status("a write", -1);
        writes += 3;
    }
    printf("writes %lu\n", writes);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    HMODULE sim = LoadLibraryA(SimDllPath().c_str());
    SetEnvironmentVariableA("OS", "PharLap");
    g_library = LoadLibraryA("pelmora.dll");
    if (sim == nullptr || g_library == nullptr ||
        Export<InitFn>(g_library, "Pelmora_Init")() != 0 || GetModuleHandleA("gaverth.dll") != sim) {
        fprintf(stderr, "sim_peer: the simulator or pelmora.dll does not load\n");
        return 3;
    }
    const char *command = argv[1];
    if (strcmp(command, "write-int") == 0 && argc == 5)
        return Status("Pelmora_WriteInteger",
                      Export<WriteIntegerFn>(g_library, "Pelmora_WriteInteger")(
                          static_cast<short>(atoi(argv[2])), strtoul(argv[3], nullptr, 0),
                          static_cast<int>(strtol(argv[4], nullptr, 0))));
    if (strcmp(command, "read-int") == 0 && argc == 4) {
        int value = 0;
        int status = Export<ReadIntegerFn>(g_library, "Pelmora_ReadInteger")(
            static_cast<short>(atoi(argv[2])), strtoul(argv[3], nullptr, 0), &value);
        if (status == 0)
            printf("%d\n", value);
        return Status("Pelmora_ReadInteger", status);
    }
    if (strcmp(command, "read-double") == 0 && argc == 4) {
        double value = 0;
        int status = Export<ReadDoubleByNameFn>(g_library, "Pelmora_ReadDoubleByName")(
            argv[2], strtoul(argv[3], nullptr, 0), &value);
        if (status == 0)
            printf("%.17g\n", value);
        return Status("Pelmora_ReadDoubleByName", status);
    }
    if (strcmp(command, "reset") == 0 && argc == 3)
        return Status("PelmoraSimResetDevice",
                      Export<PelmoraSimResetDeviceFn>(sim, "PelmoraSimResetDevice")(atoi(argv[2])));
    if (strcmp(command, "rewrite") == 0 && argc == 6)
        return Rewrite(static_cast<short>(atoi(argv[2])), argv[3], strtoul(argv[4], nullptr, 0),
                       strtoul(argv[5], nullptr, 0));
    return 2;
}
