// pelmora-host.exe: the 32-bit helper of the 64-bit pelmora.dll. It runs the
// library's own code, linked in from its layers, and answers the client's
// request slots, one thread per slot. It ends when its client ends, however
// that happens, and after it has run Pelmora_Uninit for the client.
//
// Command line: pelmora-host.exe CLIENT SECTION, the client's process id and
// the handle value of the shared section in the client, in decimal. The
// helper duplicates the section and the events into itself: nothing of the
// link is inherited.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "handover.h"
#include "pelmora.h"
#include "trace.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

namespace pelmora {
namespace bridge {
namespace {

HANDLE g_client;  // the client's process
LONGLONG g_spinTicks;
Shared *g_shared;

// The device as the library's functions take it: the number, or the name
// (the helper's copy, terminated in Execute).
short Number(const Slot &slot) { return static_cast<short>(slot.device); }
const char *Name(const Slot &slot) { return slot.name; }

// Values travel as bytes. A float or double passed by value or copied as
// one may go through the FPU, whose load quiets a signalling NaN; so a
// value is never held as its floating-point type here. Every argument of
// the stdcall functions takes whole 4-byte stack slots, so a function that
// takes a float or double by value is called with an integer of the same
// size and bits.
template <typename T> struct Bits;
template <> struct Bits<int> { using Type = uint32_t; };
template <> struct Bits<short> { using Type = uint16_t; };
template <> struct Bits<char> { using Type = uint8_t; };
template <> struct Bits<float> { using Type = uint32_t; };
template <> struct Bits<double> { using Type = uint64_t; };

// A read's value goes back whatever the status; the client keeps it only
// on success. The library writes it through the pointer, into bytes.
template <typename Device, typename T>
int Read(int(PELMORA_CALL *read)(Device, unsigned int, T *), Device device, Slot &slot)
{
    alignas(8) unsigned char bytes[sizeof(T)] = {};
    int status = read(device, slot.offset, reinterpret_cast<T *>(bytes));
    memcpy(slot.value, bytes, sizeof bytes);
    slot.replySize = sizeof bytes;
    return status;
}

template <typename Device, typename T>
int Write(int(PELMORA_CALL *write)(Device, unsigned int, T), Device device, Slot &slot)
{
    using Raw = typename Bits<T>::Type;
    static_assert(sizeof(Raw) == sizeof(T), "a value's bits, in an integer of its size");
    Raw bits;
    memcpy(&bits, slot.value, sizeof bits);
    auto raw = reinterpret_cast<int(PELMORA_CALL *)(Device, unsigned int, Raw)>(
        reinterpret_cast<void (*)()>(write));
    return raw(device, slot.offset, bits);
}

template <typename Device>
int Size(int(PELMORA_CALL *size)(Device, unsigned int *), Device device, Slot &slot)
{
    unsigned int bytes = 0;
    int status = size(device, &bytes);
    memcpy(slot.value, &bytes, sizeof bytes);
    slot.replySize = sizeof bytes;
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
    case Op::Quit: return StatusOk;
    }
    return StatusInvalidParameter;
}

// A handle of the client's, duplicated into this process; null on failure.
HANDLE FromClient(uint32_t value)
{
    HANDLE mine = nullptr;
    if (!DuplicateHandle(g_client, HandleFromValue(value), GetCurrentProcess(), &mine, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    return mine;
}

// One slot's thread, with the slot's two events as this process holds them,
// and whether it is inside an access operation.
struct alignas(64) Server {
    Slot *slot;
    HANDLE requestEvent;
    HANDLE replyEvent;
    std::atomic<uint32_t> executing;
    uint32_t thread;  // the client thread the trace names for this slot
};
Server g_servers[kSlotCount];
// Set by Uninit: access operations that start from now on answer
// StatusLoadLibraryFailed without reaching the library.
std::atomic<bool> g_closing;

// Runs a slot's request. Uninit unloads the provider only once no access
// operation of another slot is inside it (the client may still have calls
// under way while it ends the link); the helper ends right after.
int Serve(Server &server)
{
    Slot &slot = *server.slot;
    const Op op = static_cast<Op>(slot.op);
    if (op == Op::Uninit) {
        g_closing.store(true, std::memory_order_seq_cst);
        for (Server &other : g_servers)
            while (other.executing.load(std::memory_order_seq_cst) != 0)
                Sleep(0);
        return Execute(slot);
    }
    if (op == Op::Init || op == Op::Quit)
        return Execute(slot);
    server.executing.store(1, std::memory_order_seq_cst);
    const int status =
        g_closing.load(std::memory_order_seq_cst) ? StatusLoadLibraryFailed : Execute(slot);
    server.executing.store(0, std::memory_order_release);
    return status;
}

DWORD WINAPI ServeSlot(LPVOID parameter)
{
    Server &server = *static_cast<Server *>(parameter);
    Slot &slot = *server.slot;
    // The last request answered, not the last one made: the client may have
    // made its first before this thread ran.
    uint32_t seen = slot.replyNumber.load(std::memory_order_acquire);
    for (;;) {
        if (!AwaitChange(slot.requestNumber, seen, slot.hostSleeps, server.requestEvent, g_client,
                         g_spinTicks))
            ExitProcess(0);  // the client is gone
        seen = slot.requestNumber.load(std::memory_order_acquire);
        // The trace names the client's calling thread, not this one (told
        // only when it changes: a thread that calls often keeps its slot).
        if (slot.thread != server.thread) {
            server.thread = slot.thread;
            SetTraceThreadId(server.thread);
        }
        slot.replySize = 0;
        slot.status = Serve(server);
        const Op op = static_cast<Op>(slot.op);
        // Quitting after an Init that bound nothing: the trace is left, its
        // lines written, without an Uninit line the program never made.
        if (op == Op::Quit)
            DllMain(GetModuleHandleA(nullptr), DLL_PROCESS_DETACH, nullptr);
        Publish(slot.replyNumber, seen, slot.clientSleeps, server.replyEvent);
        if (op == Op::Uninit || op == Op::Quit)
            ExitProcess(0);
    }
}

// Starts a thread for every slot the client wants served and that has none.
// A slot that cannot be served ends the helper, so that the client's calls
// fail instead of waiting for an answer that would never come.
void ServeWantedSlots()
{
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        Server &server = g_servers[i];
        if (server.slot != nullptr || g_shared->slots[i].wanted.load(std::memory_order_acquire) == 0)
            continue;
        Slot &slot = g_shared->slots[i];
        server.requestEvent = FromClient(slot.requestEvent);
        server.replyEvent = FromClient(slot.replyEvent);
        server.slot = &slot;
        HANDLE thread = nullptr;
        if (server.requestEvent != nullptr && server.replyEvent != nullptr)
            thread = CreateThread(nullptr, 64 * 1024, ServeSlot, &server,
                                  STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (thread == nullptr)
            ExitProcess(kHostExitNoThread);
        CloseHandle(thread);
    }
}

// A decimal number of the command line; false when the text is not one.
bool ParseNumber(const char *text, uint32_t *value)
{
    char *end = nullptr;
    *value = static_cast<uint32_t>(strtoul(text, &end, 10));
    return end != text && *end == '\0';
}

}  // namespace
}  // namespace bridge
}  // namespace pelmora

using namespace pelmora::bridge;

int main(int argc, char **argv)
{
    if (argc != 3)
        return kHostExitBadStart;
    uint32_t clientId = 0, clientSection = 0;
    if (!ParseNumber(argv[1], &clientId) || !ParseNumber(argv[2], &clientSection))
        return kHostExitBadStart;
    g_client = OpenProcess(SYNCHRONIZE | PROCESS_DUP_HANDLE, FALSE, clientId);
    if (g_client == nullptr)
        return kHostExitBadStart;
    HANDLE section = FromClient(clientSection);
    if (section == nullptr)
        return kHostExitBadStart;
    g_shared = static_cast<Shared *>(
        MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Shared)));
    if (g_shared == nullptr || g_shared->header.magic != kMagic)
        return kHostExitBadStart;
    if (g_shared->header.version != kProtocolVersion) {
        // The client's library is of another version: it is told which this is.
        g_shared->header.hostVersion = kProtocolVersion;
        return kHostExitOtherVersion;
    }
    if (g_shared->header.slotCount != kSlotCount)
        return kHostExitBadStart;
    HANDLE startEvent = FromClient(g_shared->header.startEvent);
    if (startEvent == nullptr)
        return kHostExitBadStart;

    g_spinTicks = SpinTicks(kHostSpinMicroseconds);
    // The library's process attach, as the loader would run it for the DLL.
    DllMain(GetModuleHandleA(nullptr), DLL_PROCESS_ATTACH, nullptr);
    // Serves the slots as the client asks for them; ends with the client,
    // whatever the slots' threads are doing.
    HANDLE handles[2] = {startEvent, g_client};
    for (;;) {
        ServeWantedSlots();
        if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0)
            ExitProcess(0);
    }
}
