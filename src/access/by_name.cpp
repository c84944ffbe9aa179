// The eleven operations by device name.
#include "operations.h"

// The width is deduced from the type val points to: int * makes T int, so the provider's block
// function is asked for 4 bytes. Changing the parameter's type changes the width with it. Null
// pointers are tested before the table, so a null name or val gives StatusInvalidParameter even
// with no provider bound.
int PELMORA_CALL Pelmora_ReadIntegerByName(const char *deviceName, unsigned int offset, int *val) { return pelmora::ReadByName(deviceName, offset, val); }
int PELMORA_CALL Pelmora_ReadShortByName(const char *deviceName, unsigned int offset, short *val) { return pelmora::ReadByName(deviceName, offset, val); }
int PELMORA_CALL Pelmora_ReadByteByName(const char *deviceName, unsigned int offset, char *val) { return pelmora::ReadByName(deviceName, offset, val); }
int PELMORA_CALL Pelmora_ReadFloatByName(const char *deviceName, unsigned int offset, float *val) { return pelmora::ReadByName(deviceName, offset, val); }
// T is double here, so 8 bytes are asked for at offset. Nothing on this path compares offset + 8
// with the device's size; the provider's result decides.
int PELMORA_CALL Pelmora_ReadDoubleByName(const char *deviceName, unsigned int offset, double *val) { return pelmora::ReadByName(deviceName, offset, val); }

// &val is this call's own parameter and never null, so the name is the only pointer tested.
int PELMORA_CALL Pelmora_WriteIntegerByName(const char *deviceName, unsigned int offset, int val) { return pelmora::WriteByName(deviceName, offset, &val); }
int PELMORA_CALL Pelmora_WriteShortByName(const char *deviceName, unsigned int offset, short val) { return pelmora::WriteByName(deviceName, offset, &val); }
int PELMORA_CALL Pelmora_WriteByteByName(const char *deviceName, unsigned int offset, char val) { return pelmora::WriteByName(deviceName, offset, &val); }
int PELMORA_CALL Pelmora_WriteFloatByName(const char *deviceName, unsigned int offset, float val) { return pelmora::WriteByName(deviceName, offset, &val); }
int PELMORA_CALL Pelmora_WriteDoubleByName(const char *deviceName, unsigned int offset, double val) { return pelmora::WriteByName(deviceName, offset, &val); }

int PELMORA_CALL Pelmora_SharedMemorySizeByName(const char *deviceName, unsigned int *sharedMemory_inBytes) { return pelmora::SizeByName(deviceName, sharedMemory_inBytes); }
