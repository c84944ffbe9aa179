// The shape of every access operation: its null tests, the unbound check,
// one call through the provider table, and the result translated. No lock,
// no allocation, no state. Each export is one line that instantiates one of
// these; they inline into it, so an export makes exactly one call.
#pragma once

#include "provider_table.h"
#include "status.h"

namespace pelmora {

// The provider's byte counts are part of its contract, not of this compiler:
// refuse to build where a type has another width.
static_assert(sizeof(int) == 4 && sizeof(short) == 2 && sizeof(char) == 1 &&
                  sizeof(float) == 4 && sizeof(double) == 8 && sizeof(unsigned int) == 4,
              "value types must have the widths the provider expects");

// Reads hand the provider the application's own pointer. The device number
// widens to 32 bits with its sign through the provider's prototype; the
// offset passes unchanged.
template <auto Entry, typename T>
[[gnu::always_inline]] inline int ReadByNumber(short daqDevNum, unsigned int offset, T *val)
{
    if (val == nullptr)
        return StatusInvalidParameter;
    if (!ProviderTableBound())
        return StatusLoadLibraryFailed;
    return TranslateProviderResult((g_providerTable.entry.*Entry)(daqDevNum, offset, val));
}

// Writes hand over the address of the export's own parameter: the caller's
// copy of the value, of its own type and width, alive only for the call. The
// value is never tested, loaded or copied here: on i686 a float or double
// copy goes through the FPU, which quiets a signalling NaN and so changes
// the caller's bits.
template <auto Entry, typename T>
[[gnu::always_inline]] inline int WriteByNumber(short daqDevNum, unsigned int offset,
                                                const T *val)
{
    if (!ProviderTableBound())
        return StatusLoadLibraryFailed;
    return TranslateProviderResult((g_providerTable.entry.*Entry)(daqDevNum, offset, val));
}

[[gnu::always_inline]] inline int SizeByNumber(short deviceNumber,
                                               unsigned int *sharedMemory_inBytes)
{
    if (sharedMemory_inBytes == nullptr)
        return StatusInvalidParameter;
    if (!ProviderTableBound())
        return StatusLoadLibraryFailed;
    return TranslateProviderResult(
        g_providerTable.entry.MMDAQNumOfUserDevRegs(deviceNumber, sharedMemory_inBytes));
}

// By name the device is the application's pointer, handed on as it is: it is
// never read, copied or measured here, so whether it names a device is the
// provider's answer alone. The block functions take no type, only the
// value's width in bytes.
template <typename T>
[[gnu::always_inline]] inline int ReadByName(const char *deviceName, unsigned int offset, T *val)
{
    if (deviceName == nullptr || val == nullptr)
        return StatusInvalidParameter;
    if (!ProviderTableBound())
        return StatusLoadLibraryFailed;
    return TranslateProviderResult(
        g_providerTable.entry.PeekBlockByName(deviceName, offset, val, int{sizeof(T)}));
}

template <typename T>
[[gnu::always_inline]] inline int WriteByName(const char *deviceName, unsigned int offset,
                                              const T *val)
{
    if (deviceName == nullptr)
        return StatusInvalidParameter;
    if (!ProviderTableBound())
        return StatusLoadLibraryFailed;
    return TranslateProviderResult(
        g_providerTable.entry.PokeBlockByName(deviceName, offset, val, int{sizeof(T)}));
}

[[gnu::always_inline]] inline int SizeByName(const char *deviceName,
                                             unsigned int *sharedMemory_inBytes)
{
    if (deviceName == nullptr || sharedMemory_inBytes == nullptr)
        return StatusInvalidParameter;
    if (!ProviderTableBound())
        return StatusLoadLibraryFailed;
    return TranslateProviderResult(
        g_providerTable.entry.MemorySizeByName(deviceName, sharedMemory_inBytes));
}

}  // namespace pelmora
