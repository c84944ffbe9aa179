/* Control exports of the simulated provider, C calling convention like the
 * provider's own. The simulator's gaverth.dll exports these beside the
 * fourteen provider functions; a program that loaded it (by full path, or
 * through pelmora.dll) looks them up with GetProcAddress by these names. */
#ifndef PELMORA_SIM_H
#define PELMORA_SIM_H

#ifdef __cplusplus
extern "C" {
#endif

#define PELMORA_SIM_NAME_MAX 63 /* longest device name, in bytes */

typedef struct PelmoraSimDevice {
    int number;                          /* -32768 .. 32767 */
    char name[PELMORA_SIM_NAME_MAX + 1]; /* zero-terminated */
    unsigned int sizeInBytes;
} PelmoraSimDevice;

/* How many devices the simulator has: 1 to 64. */
int __cdecl PelmoraSimDeviceCount(void);
/* Copies the index-th device (0-based, in the order of the config file) into
 * *device: 0; 1 no such index; 3 null pointer. */
int __cdecl PelmoraSimGetDevice(int index, PelmoraSimDevice *device);
/* Full path of the config file used, or "built-in". Static, never null. */
const char *__cdecl PelmoraSimConfigSource(void);
/* Folder whose files back the devices, without a trailing backslash. It is
 * created on the first access to a device. Static, never null. */
const char *__cdecl PelmoraSimDataFolder(void);
/* Zeroes the device's memory, in every process that uses it: 0; 1 no such
 * device; 3 the device's memory cannot be mapped. */
int __cdecl PelmoraSimResetDevice(int number);

typedef int(__cdecl *PelmoraSimDeviceCountFn)(void);
typedef int(__cdecl *PelmoraSimGetDeviceFn)(int index, PelmoraSimDevice *device);
typedef const char *(__cdecl *PelmoraSimConfigSourceFn)(void);
typedef const char *(__cdecl *PelmoraSimDataFolderFn)(void);
typedef int(__cdecl *PelmoraSimResetDeviceFn)(int number);

#ifdef __cplusplus
}
#endif

#endif
