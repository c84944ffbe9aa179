/* Control interface of the stand-in provider, our own "gaverth.dll" for
 * tests, the demo and the benchmark. Beside the fourteen provider exports it
 * keeps a small shared memory per device, records every provider call, and
 * can be told to answer every call with a fixed result. The control
 * functions use the C calling convention like the provider's own. */
#ifndef PELMORA_TESTS_STANDIN_H
#define PELMORA_TESTS_STANDIN_H

#include "contract.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Devices 0 to STANDIN_DEVICE_COUNT - 1, also known by the names
 * "daq0", "daq1", ...; each has STANDIN_MEMORY_BYTES of shared memory. */
#define STANDIN_DEVICE_COUNT 4
#define STANDIN_MEMORY_BYTES 4096u
#define STANDIN_MAX_CALLS 1024
/* The answer to a null value or size pointer, which is recorded and never
 * written through; the library translates it to StatusProviderUnknownError. */
#define STANDIN_NULL_POINTER_RESULT ProviderUnknownError

/* The fourteen provider functions, in binding order: Standin<export>. */
#define STANDIN_FUNCTION(name, result, parameters) Standin##name,
typedef enum StandinFunction {
    PELMORA_PROVIDER_EXPORTS(STANDIN_FUNCTION)
} StandinFunction;
#undef STANDIN_FUNCTION

/* One provider call as the stand-in received it. */
typedef struct StandinCall {
    int function;             /* a StandinFunction */
    int deviceNumber;         /* calls by number: the 32-bit value received */
    const char *deviceName;   /* calls by name: the pointer received */
    unsigned int offset;      /* 0 for the size queries */
    void *pointer;            /* the value or size pointer received */
    int byteCount;            /* block calls: the count received; else -1 */
    unsigned char bytes[8];   /* writes: the first bytes behind pointer on entry */
    int result;               /* what the stand-in returned */
} StandinCall;

typedef void (*StandinResetFn)(void);
typedef void (*StandinForceResultFn)(int result);
typedef void (*StandinUseMemoryFn)(void);
typedef void (*StandinSetRecordingFn)(int on);
typedef int (*StandinCallCountFn)(void);
typedef int (*StandinGetCallFn)(int index, StandinCall *call);
typedef const char *(*StandinIdentityFn)(void);

/* Names of the control exports, for GetProcAddress. */
#define STANDIN_RESET "StandinReset"                /* empty log and memory, no forced result */
#define STANDIN_FORCE_RESULT "StandinForceResult"   /* answer every call with this result */
#define STANDIN_USE_MEMORY "StandinUseMemory"       /* back to the shared memory */
#define STANDIN_SET_RECORDING "StandinSetRecording" /* 0 stops recording calls */
#define STANDIN_CALL_COUNT "StandinCallCount"       /* calls recorded since the reset */
#define STANDIN_GET_CALL "StandinGetCall"           /* 0 and the call, or -1 */
#define STANDIN_IDENTITY "StandinIdentity"          /* the text this copy was built with */

#ifdef __cplusplus
}
#endif

#endif
