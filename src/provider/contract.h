/* The contract of the provider library "gaverth.dll": fourteen exports, all
 * with the C calling convention (the caller removes the arguments), each
 * argument in one 32-bit slot, each result a signed 32-bit status.
 *
 * PELMORA_PROVIDER_EXPORTS is the one list of the exports. The entry-point
 * types below, the library's provider table and its binding, the call
 * trace's entry points and the stand-in's record of calls are all made from
 * it. Valid C, for the stand-in. */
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

/* What an export returns. Any other positive value is a failure the
 * provider does not explain, as ProviderUnknownError is; a negative value is
 * the provider's own code. */
enum ProviderResult {
    ProviderOk = 0,
    ProviderDeviceNotFound = 1,
    ProviderOffsetInvalid = 2,
    ProviderUnknownError = 3
};

/* The fourteen exports in binding order: X(name, result, (parameter types)).
 *   By device name, a block whose byteCount is 4, 2, 1 or 8:
 *     PeekBlockByName(deviceName, offset, destination, byteCount)
 *     PokeBlockByName(deviceName, offset, source, byteCount)
 *     MemorySizeByName(deviceName, sizeInBytes)
 *   By device number, widened to 32 bits with its sign, one typed value:
 *     MMDPeek<L|FS|FD|W|B>(daqDevNum, offset, value)
 *     MMDPoke<L|W|B|FS|FD>(daqDevNum, offset, value)
 *     MMDAQNumOfUserDevRegs(daqDevNum, sizeInBytes) */
#define PELMORA_PROVIDER_EXPORTS(X)                                                     \
    X(PeekBlockByName, int, (const char *, unsigned int, void *, int))                  \
    X(PokeBlockByName, int, (const char *, unsigned int, const void *, int))            \
    X(MemorySizeByName, int, (const char *, unsigned int *))                            \
    X(MMDPeekL, int, (int, unsigned int, int *))                                        \
    X(MMDPeekFS, int, (int, unsigned int, float *))                                     \
    X(MMDPeekFD, int, (int, unsigned int, double *))                                    \
    X(MMDPeekW, int, (int, unsigned int, short *))                                      \
    X(MMDPeekB, int, (int, unsigned int, char *))                                       \
    X(MMDPokeL, int, (int, unsigned int, const int *))                                  \
    X(MMDPokeW, int, (int, unsigned int, const short *))                                \
    X(MMDPokeB, int, (int, unsigned int, const char *))                                 \
    X(MMDPokeFS, int, (int, unsigned int, const float *))                               \
    X(MMDPokeFD, int, (int, unsigned int, const double *))                              \
    X(MMDAQNumOfUserDevRegs, int, (int, unsigned int *))

/* <name>Fn: the type of each export's address. */
#define PELMORA_PROVIDER_ENTRY_TYPE(name, result, parameters) \
    typedef result(PROVIDER_CALL *name##Fn) parameters;
PELMORA_PROVIDER_EXPORTS(PELMORA_PROVIDER_ENTRY_TYPE)
#undef PELMORA_PROVIDER_ENTRY_TYPE

#ifdef __cplusplus
}
#endif

#endif
