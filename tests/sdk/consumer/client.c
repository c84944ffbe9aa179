/* An application of the SDK: calls pelmora.dll through its import library,
 * on a desktop without the run-time, against the simulator beside it.
 *
 *   client write|read NUMBER NAME SIZE TOKEN
 *
 * The device NUMBER is also known as NAME and has SIZE bytes. "write" puts
 * values made from TOKEN at the start of its memory and reads them back by
 * name; "read" expects to find them there, put by another process. Prints
 * "client: passed" and exits with 0 when every call returned what it should. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "pelmora.h"

static int g_failures;

static void Expect(const char *call, int status, int expected)
{
    if (status != expected) {
        printf("client: %s returned %d (%s), expected %d\n", call, status,
               Pelmora_GetErrorString(status), expected);
        ++g_failures;
    }
}

int main(int argc, char **argv)
{
    short number;
    const char *name;
    unsigned int size = 0, sizeByName = 0, expectedSize;
    int token, integer = 0;
    double real = 0.0;

    if (argc != 6 || (strcmp(argv[1], "write") != 0 && strcmp(argv[1], "read") != 0)) {
        printf("usage: client write|read NUMBER NAME SIZE TOKEN\n");
        return 2;
    }
    number = (short)atoi(argv[2]);
    name = argv[3];
    expectedSize = (unsigned int)strtoul(argv[4], NULL, 0);
    token = atoi(argv[5]);

    /* The provider beside the program, found by its bare name. */
    SetEnvironmentVariableA("OS", "PharLap");
    Expect("Pelmora_Init", Pelmora_Init(), StatusOk);

    Expect("Pelmora_SharedMemorySize", Pelmora_SharedMemorySize(number, &size), StatusOk);
    Expect("Pelmora_SharedMemorySizeByName", Pelmora_SharedMemorySizeByName(name, &sizeByName),
           StatusOk);
    if (size != expectedSize || sizeByName != expectedSize) {
        printf("client: device sizes %u and %u, expected %u\n", size, sizeByName, expectedSize);
        ++g_failures;
    }

    if (strcmp(argv[1], "write") == 0) {
        Expect("Pelmora_WriteInteger", Pelmora_WriteInteger(number, 0, token), StatusOk);
        Expect("Pelmora_WriteDouble", Pelmora_WriteDouble(number, 8, token + 0.25), StatusOk);
    }
    Expect("Pelmora_ReadIntegerByName", Pelmora_ReadIntegerByName(name, 0, &integer), StatusOk);
    Expect("Pelmora_ReadDoubleByName", Pelmora_ReadDoubleByName(name, 8, &real), StatusOk);
    if (integer != token || real != token + 0.25) {
        printf("client: read %d and %.17g, expected %d and %.17g\n", integer, real, token,
               token + 0.25);
        ++g_failures;
    }

    /* A range that runs past the device's end, and a device that does not exist. */
    Expect("Pelmora_ReadInteger past the end", Pelmora_ReadInteger(number, expectedSize - 2, &integer),
           StatusOffsetInvalid);
    Expect("Pelmora_ReadIntegerByName of no device",
           Pelmora_ReadIntegerByName("no-such-device", 0, &integer), StatusDeviceNotFound);
    if (strcmp(Pelmora_GetErrorString(StatusDeviceNotFound), "Device not found.") != 0) {
        printf("client: message of %d is \"%s\"\n", StatusDeviceNotFound,
               Pelmora_GetErrorString(StatusDeviceNotFound));
        ++g_failures;
    }
    Expect("Pelmora_Uninit", Pelmora_Uninit(), StatusOk);

    if (g_failures != 0) {
        printf("client: %d failure(s)\n", g_failures);
        return 1;
    }
    printf("client: passed\n");
    return 0;
}
