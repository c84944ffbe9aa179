/*
 * pelmora.h - typed access to the shared memory of a real-time
 * data-acquisition device, through the run-time's provider library.
 *
 * Every function but Pelmora_GetErrorString returns a status: 0 on success,
 * otherwise a negative value, either one of the Status codes below or a
 * negative result of the provider passed on unchanged.
 *
 * Call Pelmora_Init before any access operation, and let a successful
 * Pelmora_Init return before other threads make access operations.
 * Pelmora_Init and Pelmora_Uninit are not counted: a Pelmora_Init while the
 * provider is bound returns StatusOk and loads nothing, and the first
 * Pelmora_Uninit unbinds the provider, however many Pelmora_Init calls came
 * before it. An access operation called while no provider is bound (before
 * a successful Pelmora_Init, after a failed one, or after Pelmora_Uninit)
 * returns StatusLoadLibraryFailed once its pointer arguments have passed
 * their null tests; it never reaches a provider.
 *
 * The access operations and Pelmora_GetErrorString take no lock and may run
 * on any number of threads at once. Do not call Pelmora_Uninit, or unload
 * the library, while an access operation runs or may still start.
 */
#pragma once
#ifndef PELMORA_H
#define PELMORA_H

/* The calling convention of every export: the callee removes the arguments. */
#ifndef PELMORA_CALL
#  if defined(_WIN32) && !defined(_WIN64)
#    define PELMORA_CALL __stdcall
#  else
#    define PELMORA_CALL
#  endif
#endif

/* Empty inside the library, whose exports come from its .def file. */
#ifndef PELMORA_API
#  if defined(PELMORA_BUILDING) || !defined(_WIN32)
#    define PELMORA_API
#  else
#    define PELMORA_API __declspec(dllimport)
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. Negative provider results share this value space. */
enum PelmoraStatus {
    StatusOk                   = 0,     /* the operation succeeded */
    StatusRuntimeNotRegistered = -1000, /* the run-time's registry key cannot be opened */
    StatusProviderFileNotFound = -1001, /* no installation yields a loadable provider */
    StatusLoadLibraryFailed    = -1002, /* a library cannot be loaded; also: no provider bound */
    StatusEntryPointMissing    = -1003, /* a loaded library lacks a needed export */
    StatusOffsetInvalid        = -1004, /* the provider rejected the offset (its result 2) */
    StatusDeviceNotFound       = -1005, /* the provider knows no such device (its result 1) */
    StatusOutOfMemory          = -1006, /* a memory allocation failed */
    StatusRegistryReadError    = -1007, /* a registry query, enumeration or key open failed */
    StatusInvalidParameter     = -1008, /* a required pointer argument is null */
    StatusProviderUnknownError = -1009  /* the provider returned another positive value */
};

/* ---- Lifecycle ---------------------------------------------------------- */

/* Loads and binds the provider unless one is bound already, in which case it
 * returns 0 at once and loads nothing. Returns 0, or the status of the first
 * failing step; a failure leaves no provider bound, and the next call starts
 * afresh. */
PELMORA_API int PELMORA_CALL Pelmora_Init(void);

/* Unloads the provider and, on a desktop system, the registry library.
 * Always returns 0; Pelmora_Init may be called again afterwards. */
PELMORA_API int PELMORA_CALL Pelmora_Uninit(void);

/* ---- Messages ----------------------------------------------------------- */

/* Returns the English message of a status code; "Unknown error." for 0 and
 * every value outside -1009..-1000. The text is static, read-only and never
 * null: do not free or modify it. Needs no Pelmora_Init; takes no lock. */
PELMORA_API char *PELMORA_CALL Pelmora_GetErrorString(int errorCode);

/* ---- Access by device number ------------------------------------------- */
/* daqDevNum reaches the provider widened with its sign, offset unchanged.
 * Each returns 0, StatusDeviceNotFound, StatusOffsetInvalid,
 * StatusProviderUnknownError, a negative result of the provider, or
 * StatusLoadLibraryFailed while no provider is bound. Reads and the size
 * query return StatusInvalidParameter for a null pointer; the value they
 * point to is written by the provider alone, and is unspecified on a status
 * other than 0. A write has no null test: it hands the provider a copy of
 * val of the type's own width. */

/* Read one value at offset into *val: int, short, char, float, double. */
PELMORA_API int PELMORA_CALL Pelmora_ReadInteger(short daqDevNum, unsigned int offset, int *val);
PELMORA_API int PELMORA_CALL Pelmora_ReadShort(short daqDevNum, unsigned int offset, short *val);
PELMORA_API int PELMORA_CALL Pelmora_ReadByte(short daqDevNum, unsigned int offset, char *val);
PELMORA_API int PELMORA_CALL Pelmora_ReadFloat(short daqDevNum, unsigned int offset, float *val);
PELMORA_API int PELMORA_CALL Pelmora_ReadDouble(short daqDevNum, unsigned int offset, double *val);

/* Write val at offset, as 4, 2, 1, 4 and 8 bytes; write nothing back. */
PELMORA_API int PELMORA_CALL Pelmora_WriteInteger(short daqDevNum, unsigned int offset, int val);
PELMORA_API int PELMORA_CALL Pelmora_WriteShort(short daqDevNum, unsigned int offset, short val);
PELMORA_API int PELMORA_CALL Pelmora_WriteByte(short daqDevNum, unsigned int offset, char val);
PELMORA_API int PELMORA_CALL Pelmora_WriteFloat(short daqDevNum, unsigned int offset, float val);
PELMORA_API int PELMORA_CALL Pelmora_WriteDouble(short daqDevNum, unsigned int offset, double val);

/* Stores the size of the device's shared memory in bytes in
 * *sharedMemory_inBytes. */
PELMORA_API int PELMORA_CALL Pelmora_SharedMemorySize(short deviceNumber, unsigned int *sharedMemory_inBytes);

/* ---- Access by device name --------------------------------------------- */
/* deviceName is the caller's zero-terminated string, handed to the provider
 * as the same pointer and never read, copied or measured here; whether it
 * names a device is the provider's answer (StatusDeviceNotFound). A null
 * deviceName gives StatusInvalidParameter, for the writes as well; an empty
 * one is passed on. Otherwise the statuses and the values written are those
 * of the operations by number. */

/* Read one value at offset into *val: int, short, char, float, double. */
PELMORA_API int PELMORA_CALL Pelmora_ReadIntegerByName(const char *deviceName, unsigned int offset, int *val);
PELMORA_API int PELMORA_CALL Pelmora_ReadShortByName(const char *deviceName, unsigned int offset, short *val);
PELMORA_API int PELMORA_CALL Pelmora_ReadByteByName(const char *deviceName, unsigned int offset, char *val);
PELMORA_API int PELMORA_CALL Pelmora_ReadFloatByName(const char *deviceName, unsigned int offset, float *val);
PELMORA_API int PELMORA_CALL Pelmora_ReadDoubleByName(const char *deviceName, unsigned int offset, double *val);

/* Write val at offset, as 4, 2, 1, 4 and 8 bytes; write nothing back. */
PELMORA_API int PELMORA_CALL Pelmora_WriteIntegerByName(const char *deviceName, unsigned int offset, int val);
PELMORA_API int PELMORA_CALL Pelmora_WriteShortByName(const char *deviceName, unsigned int offset, short val);
PELMORA_API int PELMORA_CALL Pelmora_WriteByteByName(const char *deviceName, unsigned int offset, char val);
PELMORA_API int PELMORA_CALL Pelmora_WriteFloatByName(const char *deviceName, unsigned int offset, float val);
PELMORA_API int PELMORA_CALL Pelmora_WriteDoubleByName(const char *deviceName, unsigned int offset, double val);

/* Stores the size of the named device's shared memory in bytes in
 * *sharedMemory_inBytes; StatusInvalidParameter when either pointer is
 * null. */
PELMORA_API int PELMORA_CALL Pelmora_SharedMemorySizeByName(const char *deviceName, unsigned int *sharedMemory_inBytes);

#ifdef __cplusplus
}
#endif

#endif /* PELMORA_H */
