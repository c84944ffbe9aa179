// The export table of the real pelmora.dll: the 25 names, their ordinals,
// nothing else, and the argument bytes each export removes from the stack.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/wine_env.h"

// Calls fn with the dwords args[0..slots-1] as its arguments (args[0]
// first, pushed last), stores its result in *result and returns how many
// argument bytes fn removed from the stack: ESP after the call minus ESP
// with the arguments pushed. ESP is restored from a callee-saved register,
// so a wrong count cannot unbalance this frame.
extern "C" int __cdecl CallCountingArgumentBytes(void *fn, const DWORD *args, int slots,
                                                 int *result);
__asm__(
    ".text\n"
    ".globl _CallCountingArgumentBytes\n"
    "_CallCountingArgumentBytes:\n"
    "    pushl %ebp\n"
    "    movl  %esp, %ebp\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    pushl %ebx\n"
    "    movl  %esp, %esi\n"       // ESP before the arguments
    "    movl  12(%ebp), %edx\n"   // args
    "    movl  16(%ebp), %ecx\n"   // slots
    "1:  testl %ecx, %ecx\n"
    "    jz    2f\n"
    "    decl  %ecx\n"
    "    pushl (%edx,%ecx,4)\n"
    "    jmp   1b\n"
    "2:  movl  %esp, %edi\n"       // ESP with the arguments pushed
    "    call  *8(%ebp)\n"
    "    movl  20(%ebp), %ecx\n"
    "    movl  %eax, (%ecx)\n"
    "    movl  %esp, %eax\n"
    "    subl  %edi, %eax\n"       // bytes the callee removed
    "    movl  %esi, %esp\n"
    "    popl  %ebx\n"
    "    popl  %edi\n"
    "    popl  %esi\n"
    "    popl  %ebp\n"
    "    ret\n");

namespace {

struct Export {
    const char *name;
    WORD ordinal;
    int argumentBytes;
    // What the call with all arguments zero returns before Pelmora_Init:
    // null pointers fail their tests, writes by number find no provider.
    int unboundZeroResult;
};

const int kInvalid = -1008;  // StatusInvalidParameter
const int kUnbound = -1002;  // StatusLoadLibraryFailed
const int kAnyResult = 1;    // Pelmora_GetErrorString: a pointer

// In ordinal order, which is the ASCII order of the names.
const Export kExports[] = {
    {"Pelmora_GetErrorString", 1, 4, kAnyResult},
    {"Pelmora_Init", 2, 0, 0},
    {"Pelmora_ReadByte", 3, 12, kInvalid},
    {"Pelmora_ReadByteByName", 4, 12, kInvalid},
    {"Pelmora_ReadDouble", 5, 12, kInvalid},
    {"Pelmora_ReadDoubleByName", 6, 12, kInvalid},
    {"Pelmora_ReadFloat", 7, 12, kInvalid},
    {"Pelmora_ReadFloatByName", 8, 12, kInvalid},
    {"Pelmora_ReadInteger", 9, 12, kInvalid},
    {"Pelmora_ReadIntegerByName", 10, 12, kInvalid},
    {"Pelmora_ReadShort", 11, 12, kInvalid},
    {"Pelmora_ReadShortByName", 12, 12, kInvalid},
    {"Pelmora_SharedMemorySize", 13, 8, kInvalid},
    {"Pelmora_SharedMemorySizeByName", 14, 8, kInvalid},
    {"Pelmora_Uninit", 15, 0, 0},
    {"Pelmora_WriteByte", 16, 12, kUnbound},
    {"Pelmora_WriteByteByName", 17, 12, kInvalid},
    {"Pelmora_WriteDouble", 18, 16, kUnbound},
    {"Pelmora_WriteDoubleByName", 19, 16, kInvalid},
    {"Pelmora_WriteFloat", 20, 12, kUnbound},
    {"Pelmora_WriteFloatByName", 21, 12, kInvalid},
    {"Pelmora_WriteInteger", 22, 12, kUnbound},
    {"Pelmora_WriteIntegerByName", 23, 12, kInvalid},
    {"Pelmora_WriteShort", 24, 12, kUnbound},
    {"Pelmora_WriteShortByName", 25, 12, kInvalid},
};
const size_t kExportCount = sizeof kExports / sizeof kExports[0];

class Exports : public testing::Test {
protected:
    void SetUp() override
    {
        library_ = LoadLibraryA("pelmora.dll");
        ASSERT_NE(library_, nullptr);
    }
    void TearDown() override
    {
        FreeLibrary(library_);
        SetOsVariable(nullptr);
    }
    void *Address(const char *name) const
    {
        return reinterpret_cast<void *>(GetProcAddress(library_, name));
    }
    void *Address(WORD ordinal) const
    {
        return reinterpret_cast<void *>(GetProcAddress(library_, MAKEINTRESOURCEA(ordinal)));
    }
    HMODULE library_ = nullptr;
};

TEST_F(Exports, OrdinalsFollowTheAsciiOrderOfTheNames)
{
    for (size_t k = 0; k < kExportCount; ++k) {
        EXPECT_EQ(kExports[k].ordinal, k + 1);
        if (k > 0) {
            EXPECT_LT(strcmp(kExports[k - 1].name, kExports[k].name), 0) << kExports[k].name;
        }
    }
}

TEST_F(Exports, EveryNameAndItsOrdinalGiveTheSameFunction)
{
    std::set<void *> distinct;
    for (const Export &e : kExports) {
        SCOPED_TRACE(e.name);
        void *byName = Address(e.name);
        ASSERT_NE(byName, nullptr);
        EXPECT_EQ(Address(e.ordinal), byName);
        distinct.insert(byName);
        // Undecorated: the stdcall link name is not exported.
        std::string decorated = std::string(e.name) + "@" + std::to_string(e.argumentBytes);
        EXPECT_EQ(Address(decorated.c_str()), nullptr);
        EXPECT_EQ(Address(("_" + decorated).c_str()), nullptr);
    }
    EXPECT_EQ(distinct.size(), kExportCount);
    EXPECT_EQ(Address(WORD(0)), nullptr);
    EXPECT_EQ(Address(WORD(kExportCount + 1)), nullptr);
}

TEST_F(Exports, TheExportDirectoryHoldsExactlyTheseNames)
{
    const auto *base = reinterpret_cast<const unsigned char *>(library_);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(base + dos->e_lfanew);
    ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
    ASSERT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
    const IMAGE_DATA_DIRECTORY &entry =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(entry.VirtualAddress, 0u);
    const auto *directory =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + entry.VirtualAddress);
    EXPECT_STREQ(reinterpret_cast<const char *>(base + directory->Name), "pelmora.dll");
    EXPECT_EQ(directory->Base, 1u);
    ASSERT_EQ(directory->NumberOfFunctions, kExportCount);
    ASSERT_EQ(directory->NumberOfNames, kExportCount);
    const auto *names = reinterpret_cast<const DWORD *>(base + directory->AddressOfNames);
    const auto *ordinals = reinterpret_cast<const WORD *>(base + directory->AddressOfNameOrdinals);
    const auto *functions = reinterpret_cast<const DWORD *>(base + directory->AddressOfFunctions);
    for (size_t k = 0; k < kExportCount; ++k) {
        const char *name = reinterpret_cast<const char *>(base + names[k]);
        SCOPED_TRACE(name);
        // The name table is sorted, so it lines up with ours row by row;
        // DllMain, or any other extra name, would break the line-up.
        EXPECT_STREQ(name, kExports[k].name);
        EXPECT_EQ(ordinals[k] + directory->Base, kExports[k].ordinal);
        EXPECT_EQ(base + functions[ordinals[k]], Address(kExports[k].name));
    }
    EXPECT_EQ(Address("DllMain"), nullptr);
    EXPECT_EQ(Address("DllMain@12"), nullptr);
}

TEST_F(Exports, EachExportRemovesItsArgumentBytes)
{
    // Unbound first, with every argument zero: no call below touches memory
    // through its arguments. Pelmora_Init and Pelmora_Uninit come last, on
    // the Phar Lap setting with the stand-in next to the program.
    const DWORD zeros[4] = {};
    for (const Export &e : kExports) {
        if (e.argumentBytes == 0)
            continue;
        SCOPED_TRACE(e.name);
        void *fn = Address(e.name);
        ASSERT_NE(fn, nullptr);
        int result = 0;
        EXPECT_EQ(CallCountingArgumentBytes(fn, zeros, e.argumentBytes / 4, &result),
                  e.argumentBytes);
        if (e.unboundZeroResult == kAnyResult) {
            EXPECT_STREQ(reinterpret_cast<const char *>(result), "Unknown error.");
        } else {
            EXPECT_EQ(result, e.unboundZeroResult);
        }
    }
    SetOsVariable("PharLap");
    for (const char *name : {"Pelmora_Init", "Pelmora_Uninit"}) {
        SCOPED_TRACE(name);
        int result = -1;
        EXPECT_EQ(CallCountingArgumentBytes(Address(name), zeros, 0, &result), 0);
        EXPECT_EQ(result, 0);
    }
    EXPECT_EQ(GetModuleHandleA("gaverth.dll"), nullptr);
}

TEST_F(Exports, TheCountsHoldOnThePathsThatReachTheProvider)
{
    // Device 0 at offset 0 by number, "daq0" by name; reads and sizes into
    // our buffer, writes of zero. Every call succeeds at the stand-in.
    SetOsVariable("PharLap");
    int result = -1;
    ASSERT_EQ(CallCountingArgumentBytes(Address("Pelmora_Init"), nullptr, 0, &result), 0);
    ASSERT_EQ(result, 0);
    alignas(8) unsigned char buffer[8] = {};
    static const char kName[] = "daq0";
    for (const Export &e : kExports) {
        bool access = strncmp(e.name, "Pelmora_Read", 12) == 0 ||
                      strncmp(e.name, "Pelmora_Write", 13) == 0 ||
                      strncmp(e.name, "Pelmora_SharedMemorySize", 24) == 0;
        if (!access)
            continue;
        SCOPED_TRACE(e.name);
        bool byName = strstr(e.name, "ByName") != nullptr;
        bool write = strncmp(e.name, "Pelmora_Write", 13) == 0;
        bool size = e.argumentBytes == 8;
        DWORD args[4] = {byName ? static_cast<DWORD>(reinterpret_cast<uintptr_t>(kName)) : 0u};
        // Reads: device, offset, pointer. Sizes: device, pointer. Writes:
        // device, offset, value (a double takes two slots), all zero.
        if (!write)
            args[size ? 1 : 2] = static_cast<DWORD>(reinterpret_cast<uintptr_t>(buffer));
        EXPECT_EQ(CallCountingArgumentBytes(Address(e.name), args, e.argumentBytes / 4, &result),
                  e.argumentBytes);
        EXPECT_EQ(result, 0);
    }
    EXPECT_EQ(CallCountingArgumentBytes(Address("Pelmora_Uninit"), nullptr, 0, &result), 0);
}

}  // namespace
