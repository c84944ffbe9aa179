/* The eleven operations by device name: null tests, one call through the
 * provider table, the result translated. No lock, no allocation, no state.
 * The name is the application's pointer, handed on as it is: it is never
 * read, copied or measured here, so whether it names a device is the
 * provider's answer alone. The provider's block functions take no type,
 * only the value's width in bytes. */
#include <stddef.h>

#include "../frame/state.h"
#include "../frame/status.h"
#include "pelmora.h"

/* The byte counts are part of the provider contract, not of this compiler:
 * refuse to build where a type has another width. */
_Static_assert(sizeof(int) == 4 && sizeof(short) == 2 && sizeof(char) == 1 &&
                   sizeof(float) == 4 && sizeof(double) == 8,
               "value types must have the widths the provider expects");

/* Reads hand the provider the application's own pointer. */
#define PELMORA_READ_BY_NAME(Type, CType, count)                                          \
    int PELMORA_CALL Pelmora_Read##Type##ByName(const char *deviceName, unsigned int offset, \
                                                CType *val)                               \
    {                                                                                     \
        if (deviceName == NULL || val == NULL)                                            \
            return StatusInvalidParameter;                                                \
        if (!ProviderTableBound())                                                            \
            return StatusLoadLibraryFailed;                                               \
        return TranslateProviderResult(                                                   \
            g_providerTable.PeekBlockByName(deviceName, offset, val, count));             \
    }

/* Writes hand over a copy of the value's own type and width, alive only for
 * the call. */
#define PELMORA_WRITE_BY_NAME(Type, CType, count)                                          \
    int PELMORA_CALL Pelmora_Write##Type##ByName(const char *deviceName, unsigned int offset, \
                                                 CType val)                                \
    {                                                                                      \
        CType copy = val;                                                                  \
        if (deviceName == NULL)                                                            \
            return StatusInvalidParameter;                                                 \
        if (!ProviderTableBound())                                                             \
            return StatusLoadLibraryFailed;                                                \
        return TranslateProviderResult(                                                    \
            g_providerTable.PokeBlockByName(deviceName, offset, &copy, count));            \
    }

PELMORA_READ_BY_NAME(Integer, int, 4)
PELMORA_READ_BY_NAME(Short, short, 2)
PELMORA_READ_BY_NAME(Byte, char, 1)
PELMORA_READ_BY_NAME(Float, float, 4)
PELMORA_READ_BY_NAME(Double, double, 8)

PELMORA_WRITE_BY_NAME(Integer, int, 4)
PELMORA_WRITE_BY_NAME(Short, short, 2)
PELMORA_WRITE_BY_NAME(Byte, char, 1)
PELMORA_WRITE_BY_NAME(Float, float, 4)
PELMORA_WRITE_BY_NAME(Double, double, 8)

int PELMORA_CALL Pelmora_SharedMemorySizeByName(const char *deviceName,
                                                unsigned int *sharedMemory_inBytes)
{
    if (deviceName == NULL || sharedMemory_inBytes == NULL)
        return StatusInvalidParameter;
    if (!ProviderTableBound())
        return StatusLoadLibraryFailed;
    return TranslateProviderResult(
        g_providerTable.MemorySizeByName(deviceName, sharedMemory_inBytes));
}
