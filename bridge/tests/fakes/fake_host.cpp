// A helper that misbehaves as PELMORA_FAKE_HOST says, for the 64-bit tests:
// copied beside a copy of the 64-bit pelmora.dll as pelmora-host.exe. It
// takes the command line and the section as the real helper does, then:
//   silent          answers nothing, and lives until its client ends
//   init=N          answers Init with status N
//   number          answers Init with another request's number
//   call=N          answers Init with 0 and every access call with status N
//   size=N          answers Init with 0 and every access call with 0 and a
//                   value of N bytes
//   stall           answers Init with 0 and no access call
//   exit=N          ends at once with exit code N (4: as a helper of
//                   protocol version 99)
// Quit and Uninit are answered with 0, and it ends after them.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "handover.h"
#include "protocol.h"

using namespace pelmora::bridge;

namespace {

HANDLE g_client;

HANDLE FromClient(uint32_t value)
{
    HANDLE mine = nullptr;
    if (!DuplicateHandle(g_client, HandleFromValue(value), GetCurrentProcess(), &mine, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    return mine;
}

// The value bytes a read of this op carries back.
uint32_t ReadSize(Op op)
{
    switch (op) {
    case Op::ReadInteger: case Op::ReadIntegerByName: case Op::ReadFloat:
    case Op::ReadFloatByName: case Op::SharedMemorySize: case Op::SharedMemorySizeByName:
        return 4;
    case Op::ReadShort: case Op::ReadShortByName: return 2;
    case Op::ReadByte: case Op::ReadByteByName: return 1;
    case Op::ReadDouble: case Op::ReadDoubleByName: return 8;
    default: return 0;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return kHostExitBadStart;
    char mode[64] = "";
    GetEnvironmentVariableA("PELMORA_FAKE_HOST", mode, sizeof mode);
    g_client = OpenProcess(SYNCHRONIZE | PROCESS_DUP_HANDLE, FALSE, strtoul(argv[1], nullptr, 10));
    HANDLE section = g_client != nullptr ? FromClient(strtoul(argv[2], nullptr, 10)) : nullptr;
    // The whole section, and as many slots as its header says: the fake
    // serves a client of an earlier layout too.
    auto *shared = section != nullptr ? static_cast<Shared *>(MapViewOfFile(
                                            section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0))
                                      : nullptr;
    if (shared == nullptr || shared->header.slotCount == 0 || shared->header.slotCount > kSlotCount)
        return kHostExitBadStart;
    const uint32_t slotCount = shared->header.slotCount;
    const char *equals = strchr(mode, '=');
    const long number = equals != nullptr ? strtol(equals + 1, nullptr, 10) : 0;
    auto is = [&](const char *name) { return strncmp(mode, name, strlen(name)) == 0; };
    if (is("exit")) {
        if (number == static_cast<long>(kHostExitOtherVersion))
            shared->header.hostVersion = 99;
        return static_cast<int>(number);
    }
    if (is("silent")) {
        WaitForSingleObject(g_client, INFINITE);
        return 0;
    }
    HANDLE replies[kSlotCount] = {};
    for (;;) {
        if (WaitForSingleObject(g_client, 0) == WAIT_OBJECT_0)
            return 0;
        bool answered = false;
        for (uint32_t i = 0; i < slotCount; ++i) {
            Slot &slot = shared->slots[i];
            const uint32_t request = slot.requestNumber.load(std::memory_order_acquire);
            if (slot.wanted.load(std::memory_order_acquire) == 0 ||
                request == slot.replyNumber.load(std::memory_order_relaxed))
                continue;
            const Op op = static_cast<Op>(slot.op);
            const bool lifecycle = op == Op::Init || op == Op::Uninit || op == Op::Quit;
            if (!lifecycle && is("stall"))
                continue;
            if (replies[i] == nullptr && (replies[i] = FromClient(slot.replyEvent)) == nullptr)
                return kHostExitNoThread;
            uint32_t reply = request;
            slot.replySize = 0;
            slot.status = 0;
            if (op == Op::Init && is("init"))
                slot.status = static_cast<int32_t>(number);
            else if (op == Op::Init && is("number"))
                reply = request + 5;
            else if (!lifecycle && is("call")) {
                slot.status = static_cast<int32_t>(number);
                slot.replySize = ReadSize(op);
            } else if (!lifecycle && is("size"))
                slot.replySize = static_cast<uint32_t>(number);
            else if (!lifecycle)
                slot.replySize = ReadSize(op);
            slot.replyNumber.store(reply, std::memory_order_seq_cst);
            SetEvent(replies[i]);
            answered = true;
            if (op == Op::Uninit || op == Op::Quit)
                return 0;
        }
        if (!answered)
            Sleep(1);
    }
}
