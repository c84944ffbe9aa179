// The 22 access operations of the 64-bit pelmora.dll: the null tests here,
// the rest in the helper, through the library's own operations.
#include "link.h"
#include "pelmora.h"

namespace pelmora {
namespace bridge {
namespace {

// Turns each exported function into one request to the helper process. The export picks the
// operation code, and its argument type picks the template instance, whose sizeof gives the number
// of value bytes carried. The templates reject null pointers, then CallHost fills a request slot,
// waits for the reply and returns the helper's status. Pelmora_Init must have succeeded first,
// otherwise CallHost returns StatusLoadLibraryFailed.
template <typename T>
int Read(Op op, short device, unsigned int offset, T *val)
{
    // Tested before the link is looked at, so a null pointer gives this status even when no helper
    // runs.
    if (val == nullptr)
        return StatusInvalidParameter;
    // The final true makes CallHost copy the reply into val, and only on StatusOk; after a failure
    // the caller's variable keeps its old value.
    return CallHost(op, device, offset, nullptr, val, sizeof(T), true);
}

template <typename T>
int Write(Op op, short device, unsigned int offset, T val)
{
    // CallHost takes the value by address and copies it into the slot before waiting, so a local
    // that lives until the return is enough.
    T copy = val;
    return CallHost(op, device, offset, nullptr, &copy, sizeof(T), false);
}

template <typename T>
int ReadByName(Op op, const char *name, unsigned int offset, T *val)
{
    if (name == nullptr || val == nullptr)
        return StatusInvalidParameter;
    // Device 0 is only a filler here; the name goes in the slot. CallHost answers
    // StatusDeviceNotFound for a name longer than kNameMax, without asking the helper.
    return CallHost(op, 0, offset, name, val, sizeof(T), true);
}

template <typename T>
int WriteByName(Op op, const char *name, unsigned int offset, T val)
{
    T copy = val;
    if (name == nullptr)
        return StatusInvalidParameter;
    return CallHost(op, 0, offset, name, &copy, sizeof(T), false);
}

}  // namespace
}  // namespace bridge
}  // namespace pelmora

using pelmora::bridge::Op;
namespace b = pelmora::bridge;

// Runs under a lock. With a live helper it sends another Init instead of starting a second
// process; if the first Init fails, the helper is ended and nothing stays linked.
int PELMORA_CALL Pelmora_Init(void) { return b::InitThroughHost(); }
// Frees the link and its slots, so no access operation may still be running in another thread.
// Returns StatusOk even when no helper was started.
int PELMORA_CALL Pelmora_Uninit(void) { return b::UninitThroughHost(); }

// Nothing checks the operation code against the pointer type, so the two must be kept matched by
// hand: here int, 4 bytes.
int PELMORA_CALL Pelmora_ReadInteger(short daqDevNum, unsigned int offset, int *val) { return b::Read(Op::ReadInteger, daqDevNum, offset, val); }
int PELMORA_CALL Pelmora_ReadShort(short daqDevNum, unsigned int offset, short *val) { return b::Read(Op::ReadShort, daqDevNum, offset, val); }
int PELMORA_CALL Pelmora_ReadByte(short daqDevNum, unsigned int offset, char *val) { return b::Read(Op::ReadByte, daqDevNum, offset, val); }
int PELMORA_CALL Pelmora_ReadFloat(short daqDevNum, unsigned int offset, float *val) { return b::Read(Op::ReadFloat, daqDevNum, offset, val); }
// Carries 8 bytes, the largest value among these operations; the types used have the same size in
// 32-bit and 64-bit Windows code.
int PELMORA_CALL Pelmora_ReadDouble(short daqDevNum, unsigned int offset, double *val) { return b::Read(Op::ReadDouble, daqDevNum, offset, val); }

int PELMORA_CALL Pelmora_WriteInteger(short daqDevNum, unsigned int offset, int val) { return b::Write(Op::WriteInteger, daqDevNum, offset, val); }
int PELMORA_CALL Pelmora_WriteShort(short daqDevNum, unsigned int offset, short val) { return b::Write(Op::WriteShort, daqDevNum, offset, val); }
int PELMORA_CALL Pelmora_WriteByte(short daqDevNum, unsigned int offset, char val) { return b::Write(Op::WriteByte, daqDevNum, offset, val); }
int PELMORA_CALL Pelmora_WriteFloat(short daqDevNum, unsigned int offset, float val) { return b::Write(Op::WriteFloat, daqDevNum, offset, val); }
int PELMORA_CALL Pelmora_WriteDouble(short daqDevNum, unsigned int offset, double val) { return b::Write(Op::WriteDouble, daqDevNum, offset, val); }

// The size comes back like any value read, as an unsigned int; the offset has no use here and is
// sent as 0.
int PELMORA_CALL Pelmora_SharedMemorySize(short deviceNumber, unsigned int *sharedMemory_inBytes) { return b::Read(Op::SharedMemorySize, deviceNumber, 0, sharedMemory_inBytes); }

int PELMORA_CALL Pelmora_ReadIntegerByName(const char *deviceName, unsigned int offset, int *val) { return b::ReadByName(Op::ReadIntegerByName, deviceName, offset, val); }
int PELMORA_CALL Pelmora_ReadShortByName(const char *deviceName, unsigned int offset, short *val) { return b::ReadByName(Op::ReadShortByName, deviceName, offset, val); }
int PELMORA_CALL Pelmora_ReadByteByName(const char *deviceName, unsigned int offset, char *val) { return b::ReadByName(Op::ReadByteByName, deviceName, offset, val); }
int PELMORA_CALL Pelmora_ReadFloatByName(const char *deviceName, unsigned int offset, float *val) { return b::ReadByName(Op::ReadFloatByName, deviceName, offset, val); }
int PELMORA_CALL Pelmora_ReadDoubleByName(const char *deviceName, unsigned int offset, double *val) { return b::ReadByName(Op::ReadDoubleByName, deviceName, offset, val); }

// A null name is the one argument refused on this side; offset and value go to the helper
// unchecked.
int PELMORA_CALL Pelmora_WriteIntegerByName(const char *deviceName, unsigned int offset, int val) { return b::WriteByName(Op::WriteIntegerByName, deviceName, offset, val); }
int PELMORA_CALL Pelmora_WriteShortByName(const char *deviceName, unsigned int offset, short val) { return b::WriteByName(Op::WriteShortByName, deviceName, offset, val); }
int PELMORA_CALL Pelmora_WriteByteByName(const char *deviceName, unsigned int offset, char val) { return b::WriteByName(Op::WriteByteByName, deviceName, offset, val); }
int PELMORA_CALL Pelmora_WriteFloatByName(const char *deviceName, unsigned int offset, float val) { return b::WriteByName(Op::WriteFloatByName, deviceName, offset, val); }
int PELMORA_CALL Pelmora_WriteDoubleByName(const char *deviceName, unsigned int offset, double val) { return b::WriteByName(Op::WriteDoubleByName, deviceName, offset, val); }

int PELMORA_CALL Pelmora_SharedMemorySizeByName(const char *deviceName, unsigned int *sharedMemory_inBytes) { return b::ReadByName(Op::SharedMemorySizeByName, deviceName, 0, sharedMemory_inBytes); }
