/* pelmora_readback: an application that links pelmora.dll's import library
 * and reads what another process wrote into a device's shared memory.
 *
 *   pelmora_readback DEVICE-NAME OFFSET COUNT
 *
 * Prints COUNT doubles from OFFSET on, one a line, and exits with 0, or
 * prints the failed call's status and message and exits with 1. OS is left
 * as the system set it, so on a desktop the provider is found through the
 * registry. */
#include <stdio.h>
#include <stdlib.h>

#include "pelmora.h"

static int Fail(const char *call, int status)
{
    fprintf(stderr, "pelmora_readback: %s: %d %s\n", call, status, Pelmora_GetErrorString(status));
    Pelmora_Uninit();
    return 1;
}

int main(int argc, char **argv)
{
    const char *device;
    unsigned int offset;
    int count, i, status;
    if (argc != 4) {
        fprintf(stderr, "usage: pelmora_readback DEVICE-NAME OFFSET COUNT\n");
        return 2;
    }
    device = argv[1];
    offset = (unsigned int)strtoul(argv[2], NULL, 0);
    count = atoi(argv[3]);

    status = Pelmora_Init();
    if (status != StatusOk)
        return Fail("Pelmora_Init", status);
    for (i = 0; i < count; ++i) {
        double value;
        status = Pelmora_ReadDoubleByName(device, offset + 8u * (unsigned int)i, &value);
        if (status != StatusOk)
            return Fail("Pelmora_ReadDoubleByName", status);
        printf("%s+%u: %.17g\n", device, offset + 8u * (unsigned int)i, value);
    }
    Pelmora_Uninit();
    return 0;
}
