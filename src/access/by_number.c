/* The eleven operations by device number: a null test, one call through the
 * provider table, the result translated. No lock, no allocation, no state.
 * The device number widens to 32 bits with its sign through the provider's
 * prototype; the offset passes unchanged. */
#include <stddef.h>

#include "../frame/state.h"
#include "../frame/status.h"
#include "pelmora.h"

/* Reads hand the provider the application's own pointer. */
#define PELMORA_READ_BY_NUMBER(Type, CType, entry)                                      \
    int PELMORA_CALL Pelmora_Read##Type(short daqDevNum, unsigned int offset, CType *val) \
    {                                                                                   \
        if (val == NULL)                                                                \
            return StatusInvalidParameter;                                              \
        if (!ProviderTableBound())                                                          \
            return StatusLoadLibraryFailed;                                             \
        return TranslateProviderResult(g_providerTable.entry(daqDevNum, offset, val));  \
    }

/* Writes hand over a copy of the value's own type and width, alive only for
 * the call. */
#define PELMORA_WRITE_BY_NUMBER(Type, CType, entry)                                        \
    int PELMORA_CALL Pelmora_Write##Type(short daqDevNum, unsigned int offset, CType val)  \
    {                                                                                      \
        CType copy = val;                                                                  \
        if (!ProviderTableBound())                                                             \
            return StatusLoadLibraryFailed;                                                \
        return TranslateProviderResult(g_providerTable.entry(daqDevNum, offset, &copy));   \
    }

PELMORA_READ_BY_NUMBER(Integer, int, MMDPeekL)
PELMORA_READ_BY_NUMBER(Short, short, MMDPeekW)
PELMORA_READ_BY_NUMBER(Byte, char, MMDPeekB)
PELMORA_READ_BY_NUMBER(Float, float, MMDPeekFS)
PELMORA_READ_BY_NUMBER(Double, double, MMDPeekFD)

PELMORA_WRITE_BY_NUMBER(Integer, int, MMDPokeL)
PELMORA_WRITE_BY_NUMBER(Short, short, MMDPokeW)
PELMORA_WRITE_BY_NUMBER(Byte, char, MMDPokeB)
PELMORA_WRITE_BY_NUMBER(Float, float, MMDPokeFS)
PELMORA_WRITE_BY_NUMBER(Double, double, MMDPokeFD)

int PELMORA_CALL Pelmora_SharedMemorySize(short deviceNumber, unsigned int *sharedMemory_inBytes)
{
    if (sharedMemory_inBytes == NULL)
        return StatusInvalidParameter;
    if (!ProviderTableBound())
        return StatusLoadLibraryFailed;
    return TranslateProviderResult(
        g_providerTable.MMDAQNumOfUserDevRegs(deviceNumber, sharedMemory_inBytes));
}
