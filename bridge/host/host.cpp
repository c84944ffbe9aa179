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

template <typename T>
using ReadFn = int(PELMORA_CALL *)(short, unsigned int, T *);
template <typename T>
using WriteFn = int(PELMORA_CALL *)(short, unsigned int, T);
template <typename T>
using ReadByNameFn = int(PELMORA_CALL *)(const char *, unsigned int, T *);
template <typename T>
using WriteByNameFn = int(PELMORA_CALL *)(const char *, unsigned int, T);

// A read's value goes back whatever the status; the client keeps it only
// on success.
template <typename T>
int Read(ReadFn<T> read, Slot &slot)
{
    T value{};
    int status = read(static_cast<short>(slot.device), slot.offset, &value);
    memcpy(slot.value, &value, sizeof value);
    return status;
}

template <typename T>
int Write(WriteFn<T> write, Slot &slot)
{
    T value;
    memcpy(&value, slot.value, sizeof value);
    return write(static_cast<short>(slot.device), slot.offset, value);
}

template <typename T>
int ReadByName(ReadByNameFn<T> read, Slot &slot)
{
    T value{};
    int status = read(slot.name, slot.offset, &value);
    memcpy(slot.value, &value, sizeof value);
    return status;
}

template <typename T>
int WriteByName(WriteByNameFn<T> write, Slot &slot)
{
    T value;
    memcpy(&value, slot.value, sizeof value);
    return write(slot.name, slot.offset, value);
}

int Size(Slot &slot)
{
    unsigned int size = 0;
    int status = Pelmora_SharedMemorySize(static_cast<short>(slot.device), &size);
    memcpy(slot.value, &size, sizeof size);
    return status;
}

int SizeByName(Slot &slot)
{
    unsigned int size = 0;
    int status = Pelmora_SharedMemorySizeByName(slot.name, &size);
    memcpy(slot.value, &size, sizeof size);
    return status;
}

int Execute(Slot &slot)
{
    // The name is the client's copy; whatever it wrote, it ends here.
    slot.name[kNameMax] = '\0';
    switch (static_cast<Op>(slot.op)) {
    case Op::Init: return Pelmora_Init();
    case Op::Uninit: return Pelmora_Uninit();
    case Op::ReadInteger: return Read<int>(Pelmora_ReadInteger, slot);
    case Op::ReadShort: return Read<short>(Pelmora_ReadShort, slot);
    case Op::ReadByte: return Read<char>(Pelmora_ReadByte, slot);
    case Op::ReadFloat: return Read<float>(Pelmora_ReadFloat, slot);
    case Op::ReadDouble: return Read<double>(Pelmora_ReadDouble, slot);
    case Op::WriteInteger: return Write<int>(Pelmora_WriteInteger, slot);
    case Op::WriteShort: return Write<short>(Pelmora_WriteShort, slot);
    case Op::WriteByte: return Write<char>(Pelmora_WriteByte, slot);
    case Op::WriteFloat: return Write<float>(Pelmora_WriteFloat, slot);
    case Op::WriteDouble: return Write<double>(Pelmora_WriteDouble, slot);
    case Op::SharedMemorySize: return Size(slot);
    case Op::ReadIntegerByName: return ReadByName<int>(Pelmora_ReadIntegerByName, slot);
    case Op::ReadShortByName: return ReadByName<short>(Pelmora_ReadShortByName, slot);
    case Op::ReadByteByName: return ReadByName<char>(Pelmora_ReadByteByName, slot);
    case Op::ReadFloatByName: return ReadByName<float>(Pelmora_ReadFloatByName, slot);
    case Op::ReadDoubleByName: return ReadByName<double>(Pelmora_ReadDoubleByName, slot);
    case Op::WriteIntegerByName: return WriteByName<int>(Pelmora_WriteIntegerByName, slot);
    case Op::WriteShortByName: return WriteByName<short>(Pelmora_WriteShortByName, slot);
    case Op::WriteByteByName: return WriteByName<char>(Pelmora_WriteByteByName, slot);
    case Op::WriteFloatByName: return WriteByName<float>(Pelmora_WriteFloatByName, slot);
    case Op::WriteDoubleByName: return WriteByName<double>(Pelmora_WriteDoubleByName, slot);
    case Op::SharedMemorySizeByName: return SizeByName(slot);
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
