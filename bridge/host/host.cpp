// pelmora-host.exe: the 32-bit helper of the 64-bit pelmora.dll. It runs the
// library's own code, linked in from its layers, and answers the client's
// request slots, one thread per slot. It ends when its client ends, however
// that happens, and after it has run Pelmora_Uninit for the client.
//
// Command line: pelmora-host.exe SECTION CLIENT, the inherited handle values
// of the shared section and of the client's process, in decimal.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "handover.h"
#include "pelmora.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

namespace pelmora {
namespace bridge {
namespace {

HANDLE g_client;
LONGLONG g_spinTicks;

// The device as the library's functions take it: the number, or the name
// (the helper's copy, terminated in Execute).
short Number(const Slot &slot) { return static_cast<short>(slot.device); }
const char *Name(const Slot &slot) { return slot.name; }

// A read's value goes back whatever the status; the client keeps it only
// on success.
template <typename Device, typename T>
int Read(int(PELMORA_CALL *read)(Device, unsigned int, T *), Device device, Slot &slot)
{
    T value{};
    int status = read(device, slot.offset, &value);
    memcpy(slot.value, &value, sizeof value);
    return status;
}

template <typename Device, typename T>
int Write(int(PELMORA_CALL *write)(Device, unsigned int, T), Device device, Slot &slot)
{
    T value;
    memcpy(&value, slot.value, sizeof value);
    return write(device, slot.offset, value);
}

template <typename Device>
int Size(int(PELMORA_CALL *size)(Device, unsigned int *), Device device, Slot &slot)
{
    unsigned int bytes = 0;
    int status = size(device, &bytes);
    memcpy(slot.value, &bytes, sizeof bytes);
    return status;
}

int Execute(Slot &slot)
{
    // The name is the client's copy; whatever it wrote, it ends here.
    slot.name[kNameMax] = '\0';
    switch (static_cast<Op>(slot.op)) {
    case Op::Init: return Pelmora_Init();
    case Op::Uninit: return Pelmora_Uninit();
    case Op::ReadInteger: return Read(Pelmora_ReadInteger, Number(slot), slot);
    case Op::ReadShort: return Read(Pelmora_ReadShort, Number(slot), slot);
    case Op::ReadByte: return Read(Pelmora_ReadByte, Number(slot), slot);
    case Op::ReadFloat: return Read(Pelmora_ReadFloat, Number(slot), slot);
    case Op::ReadDouble: return Read(Pelmora_ReadDouble, Number(slot), slot);
    case Op::WriteInteger: return Write(Pelmora_WriteInteger, Number(slot), slot);
    case Op::WriteShort: return Write(Pelmora_WriteShort, Number(slot), slot);
    case Op::WriteByte: return Write(Pelmora_WriteByte, Number(slot), slot);
    case Op::WriteFloat: return Write(Pelmora_WriteFloat, Number(slot), slot);
    case Op::WriteDouble: return Write(Pelmora_WriteDouble, Number(slot), slot);
    case Op::SharedMemorySize: return Size(Pelmora_SharedMemorySize, Number(slot), slot);
    case Op::ReadIntegerByName: return Read(Pelmora_ReadIntegerByName, Name(slot), slot);
    case Op::ReadShortByName: return Read(Pelmora_ReadShortByName, Name(slot), slot);
    case Op::ReadByteByName: return Read(Pelmora_ReadByteByName, Name(slot), slot);
    case Op::ReadFloatByName: return Read(Pelmora_ReadFloatByName, Name(slot), slot);
    case Op::ReadDoubleByName: return Read(Pelmora_ReadDoubleByName, Name(slot), slot);
    case Op::WriteIntegerByName: return Write(Pelmora_WriteIntegerByName, Name(slot), slot);
    case Op::WriteShortByName: return Write(Pelmora_WriteShortByName, Name(slot), slot);
    case Op::WriteByteByName: return Write(Pelmora_WriteByteByName, Name(slot), slot);
    case Op::WriteFloatByName: return Write(Pelmora_WriteFloatByName, Name(slot), slot);
    case Op::WriteDoubleByName: return Write(Pelmora_WriteDoubleByName, Name(slot), slot);
    case Op::SharedMemorySizeByName: return Size(Pelmora_SharedMemorySizeByName, Name(slot), slot);
    }
    return StatusInvalidParameter;
}

DWORD WINAPI ServeSlot(LPVOID parameter)
{
    Slot &slot = *static_cast<Slot *>(parameter);
    HANDLE requestEvent = HandleFromValue(slot.requestEvent);
    HANDLE replyEvent = HandleFromValue(slot.replyEvent);
    // The last request answered, not the last one made: the client may have
    // made its first before this thread ran.
    uint32_t seen = slot.replyNumber.load(std::memory_order_acquire);
    for (;;) {
        if (!AwaitChange(slot.requestNumber, seen, slot.hostSleeps, requestEvent, g_client,
                         g_spinTicks))
            ExitProcess(0);  // the client is gone
        seen = slot.requestNumber.load(std::memory_order_acquire);
        slot.status = Execute(slot);
        const bool last = static_cast<Op>(slot.op) == Op::Uninit;
        Publish(slot.replyNumber, seen, slot.clientSleeps, replyEvent);
        if (last)
            ExitProcess(0);
    }
}

HANDLE ParseHandle(const char *text)
{
    char *end = nullptr;
    unsigned long value = strtoul(text, &end, 10);
    return end != text && *end == '\0' ? HandleFromValue(static_cast<uint32_t>(value)) : nullptr;
}

}  // namespace
}  // namespace bridge
}  // namespace pelmora

using namespace pelmora::bridge;

int main(int argc, char **argv)
{
    if (argc != 3)
        return kHostExitBadStart;
    HANDLE section = ParseHandle(argv[1]);
    g_client = ParseHandle(argv[2]);
    if (section == nullptr || g_client == nullptr)
        return kHostExitBadStart;
    auto *shared = static_cast<Shared *>(
        MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Shared)));
    if (shared == nullptr || shared->header.magic != kMagic ||
        shared->header.version != kProtocolVersion || shared->header.slotCount != kSlotCount)
        return kHostExitBadStart;

    g_spinTicks = SpinTicks(kHostSpinMicroseconds);
    // The library's process attach, as the loader would run it for the DLL.
    DllMain(GetModuleHandleA(nullptr), DLL_PROCESS_ATTACH, nullptr);
    for (Slot &slot : shared->slots) {
        HANDLE thread = CreateThread(nullptr, 256 * 1024, ServeSlot, &slot,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (thread == nullptr)
            return kHostExitBadStart;
        CloseHandle(thread);
    }
    // Ends with the client, whatever the slots' threads are doing.
    WaitForSingleObject(g_client, INFINITE);
    ExitProcess(0);
}
