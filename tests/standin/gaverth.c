/* The stand-in provider. Built in variants: STANDIN_OMIT_<export> leaves one
 * provider export out; STANDIN_IDENTITY_NAME names the copy;
 * STANDIN_USES_HELPER makes it import a helper library from its folder. */
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "standin.h"

#if defined(STANDIN_USES_HELPER)
/* This copy's identity comes from the helper library it imports. */
__declspec(dllimport) const char *StandinHelperIdentity(void);
/* This expands to a call, so the helper is asked each time StandinIdentity runs, and the copy
   cannot load without that library. */
#define STANDIN_IDENTITY_TEXT StandinHelperIdentity()
#elif !defined(STANDIN_IDENTITY_NAME)
#define STANDIN_IDENTITY_TEXT "complete"
#else
/* Two levels are needed because # does not expand its argument: with one level the identity would
   be the text STANDIN_IDENTITY_NAME itself, not the value given to the build. */
#define STANDIN_STR2(x) #x
#define STANDIN_STR(x) STANDIN_STR2(x)
#define STANDIN_IDENTITY_TEXT STANDIN_STR(STANDIN_IDENTITY_NAME)
#endif

#define EXPORT __declspec(dllexport)

/* One row per device, zero at load. Access by number and by name ends in the same row, so a value
   written one way can be read the other way. */
static unsigned char g_memory[STANDIN_DEVICE_COUNT][STANDIN_MEMORY_BYTES];
static StandinCall g_calls[STANDIN_MAX_CALLS];
/* Counts claimed slots, not stored entries: it keeps rising once the log is full, so readers have
   to clamp it. */
static volatile LONG g_callCount;
static volatile LONG g_recording = 1;
/* A flag apart from the result, so that any int, zero included, can be forced. */
static volatile LONG g_forcing;
static volatile LONG g_forcedResult;

/* Set from the environment when the copy loads, for callers that cannot
 * reach the control exports, such as a 64-bit client whose provider is
 * loaded by the helper process: STANDIN_FORCE_RESULT answers every call
 * with that result, STANDIN_CALL_DELAY_MS makes every call take as long,
 * STANDIN_RECORDING=0 starts with the call log off. */
static DWORD g_callDelayMs;

/* The index is the device number: "daq2" and 2 both lead to g_memory[2]. */
static const char *const kDeviceNames[STANDIN_DEVICE_COUNT] = {"daq0", "daq1", "daq2", "daq3"};

/* Claims a slot in the log; NULL when recording is off or the log is full. */
static StandinCall *Record(StandinFunction function)
{
    LONG slot;
    StandinCall *call;
    if (!g_recording)
        return NULL;
    /* The atomic increment gives concurrent calls different slots. The first call gets slot 0; the
       1025th gets 1024, which is past the log, and goes unrecorded. */
    slot = InterlockedIncrement(&g_callCount) - 1;
    if (slot >= STANDIN_MAX_CALLS)
        return NULL;
    call = &g_calls[slot];
    /* Clearing the slot first makes fields that do not apply read as zero, such as deviceName in a
       call by number. */
    memset(call, 0, sizeof *call);
    call->function = function;
    call->byteCount = -1;
    return call;
}

/* The provider calls return through here, so the logged result and the returned one agree. A null
   call means there is no log entry, and the result passes through unchanged. */
static int Finish(StandinCall *call, int result)
{
    if (call != NULL)
        call->result = result;
    return result;
}

static unsigned char *DeviceByNumber(int number)
{
    return number >= 0 && number < STANDIN_DEVICE_COUNT ? g_memory[number] : NULL;
}

/* The match is exact, case included. strcmp needs a real string even while a result is forced,
   because the exports look the device up before they enter Peek, Poke or Size. */
static unsigned char *DeviceByName(const char *name)
{
    int i;
    for (i = 0; i < STANDIN_DEVICE_COUNT; ++i)
        if (strcmp(name, kDeviceNames[i]) == 0)
            return g_memory[i];
    return NULL;
}

/* Whether the device is known and the range lies within its memory. */
static int Check(const unsigned char *device, unsigned int offset, unsigned int count)
{
    if (device == NULL)
        return ProviderDeviceNotFound;
    /* Subtracting after the first test avoids the wrap that offset + count could have. With 4096
       bytes, offset 4092 and count 4 pass, while offset 4094 leaves 2 bytes and fails. A negative
       block count arrives here as a huge unsigned one and fails too. */
    if (offset > STANDIN_MEMORY_BYTES || count > STANDIN_MEMORY_BYTES - offset)
        return ProviderOffsetInvalid;
    return ProviderOk;
}

static void Delay(void)
{
    if (g_callDelayMs != 0)
        Sleep(g_callDelayMs);
}

/* A forced result wins over the pointer and range checks, and leaves the destination untouched
   even when that result means success. */
static int Peek(StandinCall *call, unsigned char *device, unsigned int offset, void *to,
                unsigned int count)
{
    int result;
    Delay();
    if (g_forcing)
        return Finish(call, g_forcedResult);
    /* A null destination is recorded, never written through: a library
     * that passes one fails an assertion instead of crashing the test. */
    if (to == NULL)
        return Finish(call, STANDIN_NULL_POINTER_RESULT);
    result = Check(device, offset, count);
    if (result == ProviderOk)
        memcpy(to, device + offset, count);
    return Finish(call, result);
}

static int Poke(StandinCall *call, unsigned char *device, unsigned int offset, const void *from,
                unsigned int count)
{
    int result;
    Delay();
    /* The bytes are kept before any early return, so a forced or refused write still shows what
       was sent. At most 8 are copied: an int fills 4 and leaves the rest zero, a block of 20 shows
       its first 8. */
    if (call != NULL && from != NULL)
        memcpy(call->bytes, from, count < sizeof call->bytes ? count : sizeof call->bytes);
    if (g_forcing)
        return Finish(call, g_forcedResult);
    if (from == NULL)
        return Finish(call, STANDIN_NULL_POINTER_RESULT);
    result = Check(device, offset, count);
    if (result == ProviderOk)
        memcpy(device + offset, from, count);
    return Finish(call, result);
}

/* The device is checked before the pointer here, unlike in Peek and Poke: a null pointer with an
   unknown device gives ProviderDeviceNotFound. */
static int Size(StandinCall *call, const unsigned char *device, unsigned int *size)
{
    Delay();
    if (g_forcing)
        return Finish(call, g_forcedResult);
    if (device == NULL)
        return Finish(call, ProviderDeviceNotFound);
    if (size == NULL)
        return Finish(call, STANDIN_NULL_POINTER_RESULT);
    *size = STANDIN_MEMORY_BYTES;
    return Finish(call, ProviderOk);
}

/* byteCount keeps the -1 set by Record, since the size of a typed call follows from its function. */
static StandinCall *RecordByNumber(StandinFunction function, int number, unsigned int offset,
                                   void *pointer)
{
    StandinCall *call = Record(function);
    if (call != NULL) {
        call->deviceNumber = number;
        call->offset = offset;
        call->pointer = pointer;
    }
    return call;
}

static StandinCall *RecordByName(StandinFunction function, const char *name, unsigned int offset,
                                 void *pointer, int count)
{
    StandinCall *call = Record(function);
    if (call != NULL) {
        /* Only the pointer is stored, so a reader of the log may follow it only while the caller's
           string still exists. */
        call->deviceName = name;
        call->offset = offset;
        call->pointer = pointer;
        call->byteCount = count;
    }
    return call;
}

/* ---- The provider's exports -------------------------------------------- */

#ifndef STANDIN_OMIT_PeekBlockByName
EXPORT int __cdecl PeekBlockByName(const char *deviceName, unsigned int offset, void *destination,
                                   int byteCount)
{
    StandinCall *call =
        RecordByName(StandinPeekBlockByName, deviceName, offset, destination, byteCount);
    return Peek(call, DeviceByName(deviceName), offset, destination, (unsigned int)byteCount);
}
#endif

#ifndef STANDIN_OMIT_PokeBlockByName
EXPORT int __cdecl PokeBlockByName(const char *deviceName, unsigned int offset, const void *source,
                                   int byteCount)
{
    StandinCall *call =
        RecordByName(StandinPokeBlockByName, deviceName, offset, (void *)source, byteCount);
    return Poke(call, DeviceByName(deviceName), offset, source, (unsigned int)byteCount);
}
#endif

#ifndef STANDIN_OMIT_MemorySizeByName
EXPORT int __cdecl MemorySizeByName(const char *deviceName, unsigned int *sizeInBytes)
{
    StandinCall *call = RecordByName(StandinMemorySizeByName, deviceName, 0, sizeInBytes, -1);
    return Size(call, DeviceByName(deviceName), sizeInBytes);
}
#endif

/* The export's name also forms its enumerator in StandinFunction, so the two must match. The size
   of CType is the byte count: a double fits at offset 4088 at the latest. */
#define STANDIN_PEEK(name, CType)                                                         \
    EXPORT int __cdecl name(int daqDevNum, unsigned int offset, CType *value)             \
    {                                                                                     \
        StandinCall *call = RecordByNumber(Standin##name, daqDevNum, offset, value);      \
        return Peek(call, DeviceByNumber(daqDevNum), offset, value, sizeof(CType));       \
    }

/* The cast drops const only to fit the log's pointer field; Poke reads through value and does not
   write to it. */
#define STANDIN_POKE(name, CType)                                                         \
    EXPORT int __cdecl name(int daqDevNum, unsigned int offset, const CType *value)       \
    {                                                                                     \
        StandinCall *call = RecordByNumber(Standin##name, daqDevNum, offset, (void *)value); \
        return Poke(call, DeviceByNumber(daqDevNum), offset, value, sizeof(CType));       \
    }

STANDIN_PEEK(MMDPeekL, int)
STANDIN_PEEK(MMDPeekFS, float)
STANDIN_PEEK(MMDPeekFD, double)
STANDIN_PEEK(MMDPeekW, short)
STANDIN_PEEK(MMDPeekB, char)
STANDIN_POKE(MMDPokeL, int)
STANDIN_POKE(MMDPokeW, short)
STANDIN_POKE(MMDPokeB, char)
STANDIN_POKE(MMDPokeFS, float)
STANDIN_POKE(MMDPokeFD, double)

#ifndef STANDIN_OMIT_MMDAQNumOfUserDevRegs
EXPORT int __cdecl MMDAQNumOfUserDevRegs(int daqDevNum, unsigned int *sizeInBytes)
{
    StandinCall *call = RecordByNumber(StandinMMDAQNumOfUserDevRegs, daqDevNum, 0, sizeInBytes);
    return Size(call, DeviceByNumber(daqDevNum), sizeInBytes);
}
#endif

/* ---- Control ----------------------------------------------------------- */

EXPORT void __cdecl StandinReset(void)
{
    /* Reset also overrides a forced result or a disabled log that came from the environment.
       g_callDelayMs is not touched, so a delay set there lasts as long as the copy is loaded. */
    memset(g_memory, 0, sizeof g_memory);
    memset(g_calls, 0, sizeof g_calls);
    g_callCount = 0;
    g_recording = 1;
    g_forcing = 0;
    g_forcedResult = 0;
}

EXPORT void __cdecl StandinForceResult(int result)
{
    /* The result is stored before the flag, so that a call on another thread that sees the flag
       does not return the previous result. */
    g_forcedResult = result;
    g_forcing = 1;
}

EXPORT void __cdecl StandinUseMemory(void)
{
    /* Forced writes never reached g_memory, so calls find the contents from before the forcing. */
    g_forcing = 0;
}

EXPORT void __cdecl StandinSetRecording(int on)
{
    g_recording = on != 0;
}

EXPORT int __cdecl StandinCallCount(void)
{
    LONG count = g_callCount;
    /* After 1030 recorded calls the counter says 1030 but the log holds 1024, and this answers
       1024. */
    return count < STANDIN_MAX_CALLS ? (int)count : STANDIN_MAX_CALLS;
}

/* Copies the entry out, so later calls or a reset do not change the caller's copy. Finish fills in
   the result last, so an entry is complete only once its call has returned. */
EXPORT int __cdecl StandinGetCall(int index, StandinCall *call)
{
    if (index < 0 || index >= StandinCallCount() || call == NULL)
        return -1;
    *call = g_calls[index];
    return 0;
}

EXPORT const char *__cdecl StandinIdentity(void)
{
    return STANDIN_IDENTITY_TEXT;
}

/* Returns nonzero only when the whole text is a decimal number: "12ms" is refused at the m. *value
   may have been written even then, so callers use it only on success. */
static int NumberFromEnvironment(const char *name, int *value)
{
    char text[32];
    char *end;
    DWORD length = GetEnvironmentVariableA(name, text, sizeof text);
    /* Zero means unset or empty. When the text does not fit, the call returns the size it needs,
       which is at least the buffer's. */
    if (length == 0 || length >= sizeof text)
        return 0;
    *value = (int)strtol(text, &end, 10);
    return *end == '\0';
}

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    int value;
    (void)module;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        if (NumberFromEnvironment("STANDIN_FORCE_RESULT", &value)) {
            g_forcedResult = value;
            g_forcing = 1;
        }
        /* A negative delay is ignored, because as a DWORD it would become a wait of weeks. */
        if (NumberFromEnvironment("STANDIN_CALL_DELAY_MS", &value) && value > 0)
            g_callDelayMs = (DWORD)value;
        if (NumberFromEnvironment("STANDIN_RECORDING", &value))
            g_recording = value != 0;
    }
    /* Unusable settings leave the defaults in place and do not stop the load. */
    return TRUE;
}
