// The simulator's exports: the fourteen provider functions and the control
// functions, each one line that hands over to the access layer.
#include <string.h>

#include <type_traits>

#include "access.h"
#include "pelmora_sim.h"
#include "memory.h"
#include "contract.h"
#include "state.h"

using namespace pelmora::sim;

extern "C" {

int __cdecl PeekBlockByName(const char *deviceName, unsigned int offset, void *destination, int byteCount) { return PeekBlock(deviceName, offset, destination, byteCount); }
int __cdecl PokeBlockByName(const char *deviceName, unsigned int offset, const void *source, int byteCount) { return PokeBlock(deviceName, offset, source, byteCount); }
int __cdecl MemorySizeByName(const char *deviceName, unsigned int *sizeInBytes) { return SizeByName(deviceName, sizeInBytes); }
// The pointer type of value is all that tells PeekByNumber what to read, so the five MMDPeek
// exports differ only in that type.
int __cdecl MMDPeekL(int daqDevNum, unsigned int offset, int *value) { return PeekByNumber(daqDevNum, offset, value); }
int __cdecl MMDPeekFS(int daqDevNum, unsigned int offset, float *value) { return PeekByNumber(daqDevNum, offset, value); }
int __cdecl MMDPeekFD(int daqDevNum, unsigned int offset, double *value) { return PeekByNumber(daqDevNum, offset, value); }
int __cdecl MMDPeekW(int daqDevNum, unsigned int offset, short *value) { return PeekByNumber(daqDevNum, offset, value); }
int __cdecl MMDPeekB(int daqDevNum, unsigned int offset, char *value) { return PeekByNumber(daqDevNum, offset, value); }
int __cdecl MMDPokeL(int daqDevNum, unsigned int offset, const int *value) { return PokeByNumber(daqDevNum, offset, value); }
int __cdecl MMDPokeW(int daqDevNum, unsigned int offset, const short *value) { return PokeByNumber(daqDevNum, offset, value); }
int __cdecl MMDPokeB(int daqDevNum, unsigned int offset, const char *value) { return PokeByNumber(daqDevNum, offset, value); }
int __cdecl MMDPokeFS(int daqDevNum, unsigned int offset, const float *value) { return PokeByNumber(daqDevNum, offset, value); }
int __cdecl MMDPokeFD(int daqDevNum, unsigned int offset, const double *value) { return PokeByNumber(daqDevNum, offset, value); }
int __cdecl MMDAQNumOfUserDevRegs(int daqDevNum, unsigned int *sizeInBytes) { return SizeByNumber(daqDevNum, sizeInBytes); }

int __cdecl PelmoraSimDeviceCount(void)
{
    return LoadedConfig().deviceCount;
}

int __cdecl PelmoraSimGetDevice(int index, PelmoraSimDevice *device)
{
    // Tested before the index, so a null pointer gives 3 even when the index is bad too.
    if (device == nullptr)
        return ProviderUnknownError;
    // index is a position in the config's list, not a device number: with two devices, 0 and 1
    // pass, while -1 and 2 give ProviderDeviceNotFound and leave *device as it was.
    if (index < 0 || index >= LoadedConfig().deviceCount)
        return ProviderDeviceNotFound;
    const Device &from = LoadedConfig().devices[index];
    device->number = from.number;
    // Copies the whole array, terminator included. The length is the target's, so the
    // static_assert at the end of the file keeps the read inside from.name.
    memcpy(device->name, from.name, sizeof device->name);
    device->sizeInBytes = from.size;
    return ProviderOk;
}

const char *__cdecl PelmoraSimConfigSource(void)
{
    // The pointer comes from state set once in DllMain: the caller must not free it, nor use it
    // after the DLL is unloaded.
    return g_resolved.source;
}

const char *__cdecl PelmoraSimDataFolder(void)
{
    return g_resolved.dataFolder;
}

int __cdecl PelmoraSimResetDevice(int number)
{
    // FindDeviceByNumber turns the device's number into its place in the config. Its result goes
    // on untested, so the answer for an unknown number comes from Reset.
    return Reset(FindDeviceByNumber(LoadedConfig(), number));
}

}  // extern "C"

// Each provider export has exactly the type the library binds it with.
#define PELMORA_SIM_CHECK_EXPORT(name, ...) \
    static_assert(std::is_same<decltype(&name), name##Fn>::value, #name " has the contract's type");
// The list macro applies the check to each name in it, so a changed parameter or return type stops
// the build here instead of becoming a bad call through a pointer looked up by name.
PELMORA_PROVIDER_EXPORTS(PELMORA_SIM_CHECK_EXPORT)
static_assert(sizeof(PelmoraSimDevice::name) == sizeof(Device::name), "one name length");
