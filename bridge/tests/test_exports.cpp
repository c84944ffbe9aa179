// The 64-bit DLL's face before any helper runs: its exports by name and
// ordinal, its messages, and the null tests and unbound status of every
// access operation.
#include <windows.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "bridge_support.h"
#include "status.h"

namespace {

// In ASCII order: the ordinal is the place in this list.
const char *const kExportNames[] = {
    "Pelmora_GetErrorString", "Pelmora_Init", "Pelmora_ReadByte", "Pelmora_ReadByteByName",
    "Pelmora_ReadDouble", "Pelmora_ReadDoubleByName", "Pelmora_ReadFloat",
    "Pelmora_ReadFloatByName", "Pelmora_ReadInteger", "Pelmora_ReadIntegerByName",
    "Pelmora_ReadShort", "Pelmora_ReadShortByName", "Pelmora_SharedMemorySize",
    "Pelmora_SharedMemorySizeByName", "Pelmora_Uninit", "Pelmora_WriteByte",
    "Pelmora_WriteByteByName", "Pelmora_WriteDouble", "Pelmora_WriteDoubleByName",
    "Pelmora_WriteFloat", "Pelmora_WriteFloatByName", "Pelmora_WriteInteger",
    "Pelmora_WriteIntegerByName", "Pelmora_WriteShort", "Pelmora_WriteShortByName"};
// The ordinal loop below counts to a literal 25, so the list must keep exactly that length.
static_assert(sizeof kExportNames / sizeof kExportNames[0] == 25, "25 exports");

// Checks the loaded image itself: each name against its ordinal, then the machine type and the
// import table read from the mapped headers.
TEST(X64Exports, EveryNameHasItsOrdinalAndTheDllIsForThisProcess)
{
    Pelmora64 pelmora;
    ASSERT_TRUE(pelmora.loaded());
    for (int i = 0; i < 25; ++i) {
        FARPROC byName = GetProcAddress(pelmora.module(), kExportNames[i]);
        // Ordinals start at 1, the list at 0: index 0, Pelmora_GetErrorString, must be ordinal 1,
        // and index 24, Pelmora_WriteShortByName, ordinal 25. An export added in the middle of the
        // order would shift those after it.
        FARPROC byOrdinal = GetProcAddress(pelmora.module(), MAKEINTRESOURCEA(i + 1));
        EXPECT_NE(byName, nullptr) << kExportNames[i];
        EXPECT_EQ(byName, byOrdinal) << kExportNames[i] << " is not ordinal " << i + 1;
    }
    // The ordinal just past the list must be unused, which catches an export appended without a
    // name here.
    EXPECT_EQ(GetProcAddress(pelmora.module(), MAKEINTRESOURCEA(26)), nullptr);
    // A module handle is the image's base address, so the headers can be read in place; e_lfanew
    // is the offset from there to the NT headers.
    auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(pelmora.module());
    auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(
        reinterpret_cast<const char *>(dos) + dos->e_lfanew);
    EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
    // Only system libraries are imported; no provider is loaded here.
    const IMAGE_DATA_DIRECTORY &imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // An address of 0 means no import directory, and the loop below would then walk the DOS header
    // as if it were descriptors.
    ASSERT_NE(imports.VirtualAddress, 0u);
    // Addresses in the directory are relative to the image base, hence the additions. The array
    // has no count; a descriptor whose Name is 0 ends it.
    for (auto *entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(
             reinterpret_cast<const char *>(dos) + imports.VirtualAddress);
         entry->Name != 0; ++entry) {
        const std::string name = reinterpret_cast<const char *>(dos) + entry->Name;
        EXPECT_TRUE(_stricmp(name.c_str(), "KERNEL32.dll") == 0 ||
                    _stricmp(name.c_str(), "msvcrt.dll") == 0)
            << "imports " << name;
    }
    // GetModuleHandleA only looks among modules already in the process, so the check cannot load
    // the provider itself.
    EXPECT_EQ(GetModuleHandleA("gaverth.dll"), nullptr);
}

TEST(X64Exports, MessagesAreTheLibrarysOwn)
{
    Pelmora64 pelmora;
    ASSERT_TRUE(pelmora.loaded());
    // Runs through 13 codes, from -1011 up to 1, so that success and a positive code are compared
    // too.
    for (int code = -1011; code <= 1; ++code) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(pelmora->GetErrorString(code), pelmora::StatusMessage(code));
    }
    // Literal texts pin the wording, since the loop would still pass if the DLL and StatusMessage
    // changed together. Status 0 has no message of its own and gets the unknown-error text.
    EXPECT_STREQ(pelmora->GetErrorString(-1002), "Unable to load DLL.");
    EXPECT_STREQ(pelmora->GetErrorString(0), "Unknown error.");
}

// Every access operation, called with valid pointers or with null ones.
struct AccessCase {
    // Names the failing row in the trace, as all rows run through the same two expectations.
    const char *name;
    // A lambda without captures converts to this plain function pointer. With null set, one
    // pointer argument is null and any other stays valid, so the status can be put down to that
    // one.
    int (*call)(const PelmoraExports &, bool null);
    // False for the writes by number, which take no pointer and ignore the null flag.
    bool hasNullTest;
};

// By-name reads have two pointers but one row each: the byte and double rows null the value, the
// integer, short and float rows null the name.
const AccessCase kAccessCases[] = {
    {"ReadInteger", [](const PelmoraExports &e, bool n) { int v; return e.ReadInteger(0, 0, n ? nullptr : &v); }, true},
    {"ReadShort", [](const PelmoraExports &e, bool n) { short v; return e.ReadShort(0, 0, n ? nullptr : &v); }, true},
    {"ReadByte", [](const PelmoraExports &e, bool n) { char v; return e.ReadByte(0, 0, n ? nullptr : &v); }, true},
    {"ReadFloat", [](const PelmoraExports &e, bool n) { float v; return e.ReadFloat(0, 0, n ? nullptr : &v); }, true},
    {"ReadDouble", [](const PelmoraExports &e, bool n) { double v; return e.ReadDouble(0, 0, n ? nullptr : &v); }, true},
    {"WriteInteger", [](const PelmoraExports &e, bool) { return e.WriteInteger(0, 0, 1); }, false},
    {"WriteShort", [](const PelmoraExports &e, bool) { return e.WriteShort(0, 0, 1); }, false},
    {"WriteByte", [](const PelmoraExports &e, bool) { return e.WriteByte(0, 0, 1); }, false},
    {"WriteFloat", [](const PelmoraExports &e, bool) { return e.WriteFloat(0, 0, 1); }, false},
    {"WriteDouble", [](const PelmoraExports &e, bool) { return e.WriteDouble(0, 0, 1); }, false},
    {"SharedMemorySize", [](const PelmoraExports &e, bool n) { unsigned v; return e.SharedMemorySize(0, n ? nullptr : &v); }, true},
    {"ReadIntegerByName", [](const PelmoraExports &e, bool n) { int v; return e.ReadIntegerByName(n ? nullptr : "daq0", 0, &v); }, true},
    {"ReadShortByName", [](const PelmoraExports &e, bool n) { short v; return e.ReadShortByName(n ? nullptr : "daq0", 0, &v); }, true},
    {"ReadByteByName", [](const PelmoraExports &e, bool n) { char v; return e.ReadByteByName("daq0", 0, n ? nullptr : &v); }, true},
    {"ReadFloatByName", [](const PelmoraExports &e, bool n) { float v; return e.ReadFloatByName(n ? nullptr : "daq0", 0, &v); }, true},
    {"ReadDoubleByName", [](const PelmoraExports &e, bool n) { double v; return e.ReadDoubleByName("daq0", 0, n ? nullptr : &v); }, true},
    {"WriteIntegerByName", [](const PelmoraExports &e, bool n) { return e.WriteIntegerByName(n ? nullptr : "daq0", 0, 1); }, true},
    {"WriteShortByName", [](const PelmoraExports &e, bool n) { return e.WriteShortByName(n ? nullptr : "daq0", 0, 1); }, true},
    {"WriteByteByName", [](const PelmoraExports &e, bool n) { return e.WriteByteByName(n ? nullptr : "daq0", 0, 1); }, true},
    {"WriteFloatByName", [](const PelmoraExports &e, bool n) { return e.WriteFloatByName(n ? nullptr : "daq0", 0, 1); }, true},
    {"WriteDoubleByName", [](const PelmoraExports &e, bool n) { return e.WriteDoubleByName(n ? nullptr : "daq0", 0, 1); }, true},
    {"SharedMemorySizeByName", [](const PelmoraExports &e, bool n) { unsigned v; return e.SharedMemorySizeByName(n ? nullptr : "daq0", &v); }, true},
};
// The 25 exports less Init, Uninit and GetErrorString, which access no device.
static_assert(sizeof kAccessCases / sizeof kAccessCases[0] == 22, "22 access operations");

// Init is never called here, so no operation has a helper to go to.
TEST(X64Exports, UnboundOperationsMakeTheirNullTestsAndReturnLoadLibraryFailed)
{
    Pelmora64 pelmora;
    ASSERT_TRUE(pelmora.loaded());
    for (const AccessCase &c : kAccessCases) {
        SCOPED_TRACE(c.name);
        // The explicit operator->() call yields the table's address, which is dereferenced to pass
        // the whole table to the row.
        EXPECT_EQ(c.call(*pelmora.operator->(), false), StatusLoadLibraryFailed);
        if (c.hasNullTest) {
            // Still unbound, yet the expected status differs: the null test must come before the
            // check for a helper.
            EXPECT_EQ(c.call(*pelmora.operator->(), true), StatusInvalidParameter);
        }
    }
    // Both pointers of the size query by name are tested.
    unsigned size;
    // The table's row nulls only the name, so the null size pointer is tried here.
    EXPECT_EQ(pelmora->SharedMemorySizeByName("daq0", nullptr), StatusInvalidParameter);
    EXPECT_EQ(pelmora->SharedMemorySizeByName(nullptr, &size), StatusInvalidParameter);
    // Uninit without an earlier Init must succeed, and the destructor calls it once more when the
    // test ends.
    EXPECT_EQ(pelmora->Uninit(), StatusOk);
    // None of the calls above, Uninit included, may have started a helper as a side effect.
    EXPECT_TRUE(HelpersOf(GetCurrentProcessId()).empty());
}

}  // namespace
