// The eleven operations by device number.
#include "operations.h"

using pelmora::ProviderEntryPoints;

// The entry point is a template argument, fixed at compile time, while T comes from val. Unlike
// the calls by name, no byte count is passed, so the entry point named here must be the one for
// val's type: MMDPeekL goes with int.
int PELMORA_CALL Pelmora_ReadInteger(short daqDevNum, unsigned int offset, int *val) { return pelmora::ReadByNumber<&ProviderEntryPoints::MMDPeekL>(daqDevNum, offset, val); }
int PELMORA_CALL Pelmora_ReadShort(short daqDevNum, unsigned int offset, short *val) { return pelmora::ReadByNumber<&ProviderEntryPoints::MMDPeekW>(daqDevNum, offset, val); }
int PELMORA_CALL Pelmora_ReadByte(short daqDevNum, unsigned int offset, char *val) { return pelmora::ReadByNumber<&ProviderEntryPoints::MMDPeekB>(daqDevNum, offset, val); }
int PELMORA_CALL Pelmora_ReadFloat(short daqDevNum, unsigned int offset, float *val) { return pelmora::ReadByNumber<&ProviderEntryPoints::MMDPeekFS>(daqDevNum, offset, val); }
int PELMORA_CALL Pelmora_ReadDouble(short daqDevNum, unsigned int offset, double *val) { return pelmora::ReadByNumber<&ProviderEntryPoints::MMDPeekFD>(daqDevNum, offset, val); }

// No pointer comes from the application, so the only test before the call is that the table is
// bound. The device number isn't range-checked: -1 reaches the provider as -1, and its result is
// translated.
int PELMORA_CALL Pelmora_WriteInteger(short daqDevNum, unsigned int offset, int val) { return pelmora::WriteByNumber<&ProviderEntryPoints::MMDPokeL>(daqDevNum, offset, &val); }
int PELMORA_CALL Pelmora_WriteShort(short daqDevNum, unsigned int offset, short val) { return pelmora::WriteByNumber<&ProviderEntryPoints::MMDPokeW>(daqDevNum, offset, &val); }
int PELMORA_CALL Pelmora_WriteByte(short daqDevNum, unsigned int offset, char val) { return pelmora::WriteByNumber<&ProviderEntryPoints::MMDPokeB>(daqDevNum, offset, &val); }
int PELMORA_CALL Pelmora_WriteFloat(short daqDevNum, unsigned int offset, float val) { return pelmora::WriteByNumber<&ProviderEntryPoints::MMDPokeFS>(daqDevNum, offset, &val); }
// The provider gets the address of this parameter, which ends with the call.
int PELMORA_CALL Pelmora_WriteDouble(short daqDevNum, unsigned int offset, double val) { return pelmora::WriteByNumber<&ProviderEntryPoints::MMDPokeFD>(daqDevNum, offset, &val); }

// A null result pointer is refused before the table is tested, so StatusInvalidParameter wins over
// StatusLoadLibraryFailed when both apply.
int PELMORA_CALL Pelmora_SharedMemorySize(short deviceNumber, unsigned int *sharedMemory_inBytes) { return pelmora::SizeByNumber(deviceNumber, sharedMemory_inBytes); }
