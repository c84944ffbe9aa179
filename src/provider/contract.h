/* The contract of the provider library "gaverth.dll": fourteen exports, all
 * with the C calling convention (the caller removes the arguments), each
 * argument in one 32-bit slot, each result a signed 32-bit status. */
#ifndef PELMORA_PROVIDER_CONTRACT_H
#define PELMORA_PROVIDER_CONTRACT_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  define PROVIDER_CALL __cdecl
#else
#  define PROVIDER_CALL
#endif

#define PELMORA_PROVIDER_FILE_NAME "gaverth.dll"

/* Block access by device name; byteCount is 4, 2, 1 or 8. */
typedef int (PROVIDER_CALL *PeekBlockByNameFn)(const char *deviceName, unsigned int offset,
                                               void *destination, int byteCount);
typedef int (PROVIDER_CALL *PokeBlockByNameFn)(const char *deviceName, unsigned int offset,
                                               const void *source, int byteCount);
typedef int (PROVIDER_CALL *MemorySizeByNameFn)(const char *deviceName, unsigned int *sizeInBytes);

/* Typed access by device number, widened to 32 bits with its sign. */
typedef int (PROVIDER_CALL *MMDPeekLFn)(int daqDevNum, unsigned int offset, int *value);
typedef int (PROVIDER_CALL *MMDPeekFSFn)(int daqDevNum, unsigned int offset, float *value);
typedef int (PROVIDER_CALL *MMDPeekFDFn)(int daqDevNum, unsigned int offset, double *value);
typedef int (PROVIDER_CALL *MMDPeekWFn)(int daqDevNum, unsigned int offset, short *value);
typedef int (PROVIDER_CALL *MMDPeekBFn)(int daqDevNum, unsigned int offset, char *value);
typedef int (PROVIDER_CALL *MMDPokeLFn)(int daqDevNum, unsigned int offset, const int *value);
typedef int (PROVIDER_CALL *MMDPokeWFn)(int daqDevNum, unsigned int offset, const short *value);
typedef int (PROVIDER_CALL *MMDPokeBFn)(int daqDevNum, unsigned int offset, const char *value);
typedef int (PROVIDER_CALL *MMDPokeFSFn)(int daqDevNum, unsigned int offset, const float *value);
typedef int (PROVIDER_CALL *MMDPokeFDFn)(int daqDevNum, unsigned int offset, const double *value);
typedef int (PROVIDER_CALL *MMDAQNumOfUserDevRegsFn)(int daqDevNum, unsigned int *sizeInBytes);

/* The fourteen exports in binding order: X(name) for each. */
#define PELMORA_PROVIDER_EXPORTS(X) \
    X(PeekBlockByName)              \
    X(PokeBlockByName)              \
    X(MemorySizeByName)             \
    X(MMDPeekL)                     \
    X(MMDPeekFS)                    \
    X(MMDPeekFD)                    \
    X(MMDPeekW)                     \
    X(MMDPeekB)                     \
    X(MMDPokeL)                     \
    X(MMDPokeW)                     \
    X(MMDPokeB)                     \
    X(MMDPokeFS)                    \
    X(MMDPokeFD)                    \
    X(MMDAQNumOfUserDevRegs)

#ifdef __cplusplus
}
#endif

#endif
