/* An application in plain C99: it includes only the public header and
 * Windows', links the import library and calls all 25 functions directly,
 * without LoadLibrary, against the stand-in provider on the Phar Lap
 * setting. Exits with 0 when every call returned what it should. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "pelmora.h"

/* Walks through the library's life in one process: messages and a refused read before
   initialising, then the accesses by number and by name, then the release of the provider. Failed
   checks are counted here and do not stop the run, so one run reports them all, and main turns the
   count into the exit code. The two access checks need a successful Pelmora_Init before them, and
   each reads back only what it wrote itself. */
static int g_failures;

/* The do/while wrapper makes the macro a single statement that takes a semicolon, even in an
   unbraced if. The condition is evaluated exactly once, which matters because the conditions
   passed in make the library calls themselves. */
#define CHECK(condition)                                                      \
    do {                                                                      \
        if (!(condition)) {                                                   \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++g_failures;                                                     \
        }                                                                     \
    } while (0)

static void CheckMessages(void)
{
    /* Success has no text of its own: StatusOk reads the same as -1010, the first value past the
       last code. */
    static const struct {
        int code;
        const char *message;
    } kMessages[] = {
        {StatusOk, "Unknown error."},
        {StatusRuntimeNotRegistered, "Dravex RT can not be found in registry."},
        {StatusProviderFileNotFound, "Unable to find Dravex RT gaverth.dll file."},
        {StatusLoadLibraryFailed, "Unable to load DLL."},
        {StatusEntryPointMissing, "Unable to locate function when loading DLL."},
        {StatusOffsetInvalid, "Shared memory offset invalid."},
        {StatusDeviceNotFound, "Device not found."},
        {StatusOutOfMemory, "Out of memory."},
        {StatusRegistryReadError, "Error reading registry."},
        {StatusInvalidParameter, "Invalid parameter passed to function."},
        {StatusProviderUnknownError, "Unknown Dravex Error."},
        {-1010, "Unknown error."},
    };
    size_t k;
    for (k = 0; k < sizeof kMessages / sizeof kMessages[0]; ++k) {
        const char *text = Pelmora_GetErrorString(kMessages[k].code);
        /* The null test comes first because strcmp must not be given a null pointer. */
        CHECK(text != NULL && strcmp(text, kMessages[k].message) == 0);
    }
}

static void CheckByNumber(void)
{
    /* The results start at zero and no expected value is zero, so a read that reported success
       without storing anything would still fail its check. */
    int i = 0;
    short s = 0;
    char b = 0;
    float f = 0;
    double d = 0;
    unsigned int size = 0;
    /* All five writes come before the first read, so a write that spilled into its neighbour would
       show. The values take bytes 0-3, 4-5, 6, 8-11 and 16-23, each at a multiple of its own size. */
    CHECK(Pelmora_WriteInteger(1, 0, -7) == StatusOk);
    CHECK(Pelmora_WriteShort(1, 4, -300) == StatusOk);
    CHECK(Pelmora_WriteByte(1, 6, 'q') == StatusOk);
    CHECK(Pelmora_WriteFloat(1, 8, 1.5f) == StatusOk);
    CHECK(Pelmora_WriteDouble(1, 16, -0.25) == StatusOk);
    CHECK(Pelmora_ReadInteger(1, 0, &i) == StatusOk && i == -7);
    /* -300 does not fit in one byte, so a short cut down to a byte on the way would come back
       different. */
    CHECK(Pelmora_ReadShort(1, 4, &s) == StatusOk && s == -300);
    CHECK(Pelmora_ReadByte(1, 6, &b) == StatusOk && b == 'q');
    /* 1.5 and -0.25 have exact binary forms, so comparing with == is sound here and in the double
       check below. */
    CHECK(Pelmora_ReadFloat(1, 8, &f) == StatusOk && f == 1.5f);
    CHECK(Pelmora_ReadDouble(1, 16, &d) == StatusOk && d == -0.25);
    CHECK(Pelmora_SharedMemorySize(1, &size) == StatusOk && size == 4096u);
    CHECK(Pelmora_ReadInteger(-1, 0, &i) == StatusDeviceNotFound);
    /* Device 1 and offset 0 have just worked, which leaves the null result pointer as the only
       reason to refuse. */
    CHECK(Pelmora_ReadInteger(1, 0, NULL) == StatusInvalidParameter);
}

static void CheckByName(void)
{
    int i = 0;
    short s = 0;
    char b = 0;
    float f = 0;
    double d = 0;
    unsigned int size = 0;
    /* 123456 needs more than 16 bits and 32767 is the largest short, so a value narrowed on this
       path would not survive the round trip. */
    CHECK(Pelmora_WriteIntegerByName("daq2", 0, 123456) == StatusOk);
    CHECK(Pelmora_WriteShortByName("daq2", 4, 32767) == StatusOk);
    CHECK(Pelmora_WriteByteByName("daq2", 6, '!') == StatusOk);
    CHECK(Pelmora_WriteFloatByName("daq2", 8, -2.5f) == StatusOk);
    CHECK(Pelmora_WriteDoubleByName("daq2", 16, -1024.0625) == StatusOk);
    CHECK(Pelmora_ReadIntegerByName("daq2", 0, &i) == StatusOk && i == 123456);
    CHECK(Pelmora_ReadShortByName("daq2", 4, &s) == StatusOk && s == 32767);
    CHECK(Pelmora_ReadByteByName("daq2", 6, &b) == StatusOk && b == '!');
    CHECK(Pelmora_ReadFloatByName("daq2", 8, &f) == StatusOk && f == -2.5f);
    CHECK(Pelmora_ReadDoubleByName("daq2", 16, &d) == StatusOk && d == -1024.0625);
    CHECK(Pelmora_SharedMemorySizeByName("daq2", &size) == StatusOk && size == 4096u);
    /* The same memory as device number 2. */
    CHECK(Pelmora_ReadDouble(2, 16, &d) == StatusOk && d == -1024.0625);
    CHECK(Pelmora_ReadIntegerByName("nodevice", 0, &i) == StatusDeviceNotFound);
    /* The memory is 4096 bytes, so its last byte is at 4095 and 4096 is the first offset outside
       it. */
    CHECK(Pelmora_ReadIntegerByName("daq2", 4096, &i) == StatusOffsetInvalid);
    CHECK(Pelmora_WriteIntegerByName(NULL, 0, 1) == StatusInvalidParameter);
}

int main(void)
{
    int i = 0;
    CheckMessages();
    /* Nothing bound yet: the call reaches no provider. */
    CHECK(Pelmora_ReadIntegerByName("daq1", 0, &i) == StatusLoadLibraryFailed);

    /* Set before Pelmora_Init so that the setting is in place when initialisation runs. It changes
       the environment of this process only. */
    SetEnvironmentVariableA("OS", "PharLap");
    CHECK(Pelmora_Init() == StatusOk);
    CheckByNumber();
    CheckByName();
    CHECK(Pelmora_Uninit() == StatusOk);
    /* GetModuleHandleA finds only modules loaded in this process and takes no reference, so null
       here shows that Pelmora_Uninit left no reference to the provider. */
    CHECK(GetModuleHandleA("gaverth.dll") == NULL);

    printf("%s: %d failure(s)\n", g_failures == 0 ? "passed" : "FAILED", g_failures);
    return g_failures == 0 ? 0 : 1;
}
