/* pelmora_demo: loads pelmora.dll the way any application may, initialises
 * it against the provider, writes and reads back one value of each type,
 * asks for the size of the shared memory, makes two calls fail on purpose,
 * and prints the message of every status code.
 *
 *   pelmora_demo [--desktop]
 *
 * By default OS is set to "PharLap" for this process, so that the provider
 * "gaverth.dll" is loaded by its bare name (next to the program). With
 * --desktop, OS is left as the system set it, and the provider is looked up
 * through the registry. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "pelmora.h"

typedef int(PELMORA_CALL *VoidFn)(void);
typedef char *(PELMORA_CALL *MessageFn)(int);
typedef int(PELMORA_CALL *ReadIntegerFn)(short, unsigned int, int *);
typedef int(PELMORA_CALL *ReadShortFn)(short, unsigned int, short *);
typedef int(PELMORA_CALL *ReadByteFn)(short, unsigned int, char *);
typedef int(PELMORA_CALL *ReadFloatFn)(short, unsigned int, float *);
typedef int(PELMORA_CALL *ReadDoubleFn)(short, unsigned int, double *);
typedef int(PELMORA_CALL *WriteIntegerFn)(short, unsigned int, int);
typedef int(PELMORA_CALL *WriteShortFn)(short, unsigned int, short);
typedef int(PELMORA_CALL *WriteByteFn)(short, unsigned int, char);
typedef int(PELMORA_CALL *WriteFloatFn)(short, unsigned int, float);
typedef int(PELMORA_CALL *WriteDoubleFn)(short, unsigned int, double);
typedef int(PELMORA_CALL *SizeFn)(short, unsigned int *);

static HMODULE g_library;
static MessageFn g_message;
static int g_unexpected;

typedef void (*AnyFn)(void);

/* GetProcAddress, or an exit with a message when the export is missing. */
static AnyFn Need(const char *name)
{
    AnyFn address = (AnyFn)(void *)GetProcAddress(g_library, name);
    if (address == NULL) {
        printf("pelmora.dll has no export named %s\n", name);
        ExitProcess(2);
    }
    return address;
}

/* Prints one call and its status; counts it when the status is not the
 * one the demo expects. */
static void Show(const char *call, int status, int expected, const char *value)
{
    printf("  %-44s -> %6d  %s", call, status, status == 0 ? "ok" : g_message(status));
    if (value != NULL && status == 0)
        printf("   [%s]", value);
    if (status != expected) {
        printf("   UNEXPECTED, wanted %d", expected);
        ++g_unexpected;
    }
    printf("\n");
}

int main(int argc, char **argv)
{
    const short device = 1;
    char text[64];
    char os[64] = "";
    int i = 0;
    short s = 0;
    char b = 0;
    float f = 0;
    double d = 0;
    unsigned int size = 0;
    int code;

    if (argc > 1 && strcmp(argv[1], "--desktop") == 0) {
        GetEnvironmentVariableA("OS", os, sizeof os);
    } else {
        SetEnvironmentVariableA("OS", "PharLap");
        strcpy(os, "PharLap");
    }

    g_library = LoadLibraryA("pelmora.dll");
    if (g_library == NULL) {
        printf("pelmora.dll does not load (error %lu)\n", GetLastError());
        return 2;
    }
    g_message = (MessageFn)Need("Pelmora_GetErrorString");

    printf("pelmora demo: OS=%s, device %d\n\n", os, device);

    printf("Lifecycle\n");
    Show("Pelmora_Init()", ((VoidFn)Need("Pelmora_Init"))(), 0, NULL);

    printf("\nWrite, then read back, one value of each type\n");
    Show("Pelmora_WriteInteger(1, 0, -123456789)",
         ((WriteIntegerFn)Need("Pelmora_WriteInteger"))(device, 0, -123456789), 0, NULL);
    code = ((ReadIntegerFn)Need("Pelmora_ReadInteger"))(device, 0, &i);
    sprintf(text, "%d", i);
    Show("Pelmora_ReadInteger(1, 0, &value)", code, 0, text);

    Show("Pelmora_WriteShort(1, 4, -12345)",
         ((WriteShortFn)Need("Pelmora_WriteShort"))(device, 4, -12345), 0, NULL);
    code = ((ReadShortFn)Need("Pelmora_ReadShort"))(device, 4, &s);
    sprintf(text, "%d", s);
    Show("Pelmora_ReadShort(1, 4, &value)", code, 0, text);

    Show("Pelmora_WriteByte(1, 6, 'P')", ((WriteByteFn)Need("Pelmora_WriteByte"))(device, 6, 'P'),
         0, NULL);
    code = ((ReadByteFn)Need("Pelmora_ReadByte"))(device, 6, &b);
    sprintf(text, "'%c'", b);
    Show("Pelmora_ReadByte(1, 6, &value)", code, 0, text);

    Show("Pelmora_WriteFloat(1, 8, 2.5f)",
         ((WriteFloatFn)Need("Pelmora_WriteFloat"))(device, 8, 2.5f), 0, NULL);
    code = ((ReadFloatFn)Need("Pelmora_ReadFloat"))(device, 8, &f);
    sprintf(text, "%g", f);
    Show("Pelmora_ReadFloat(1, 8, &value)", code, 0, text);

    Show("Pelmora_WriteDouble(1, 16, 6.02214076e23)",
         ((WriteDoubleFn)Need("Pelmora_WriteDouble"))(device, 16, 6.02214076e23), 0, NULL);
    code = ((ReadDoubleFn)Need("Pelmora_ReadDouble"))(device, 16, &d);
    sprintf(text, "%.9g", d);
    Show("Pelmora_ReadDouble(1, 16, &value)", code, 0, text);

    printf("\nSize of the shared memory\n");
    code = ((SizeFn)Need("Pelmora_SharedMemorySize"))(device, &size);
    sprintf(text, "%u bytes", size);
    Show("Pelmora_SharedMemorySize(1, &size)", code, 0, text);

    printf("\nDeliberate failures\n");
    Show("Pelmora_ReadInteger(99, 0, &value)",
         ((ReadIntegerFn)Need("Pelmora_ReadInteger"))(99, 0, &i), StatusDeviceNotFound, NULL);
    Show("Pelmora_ReadInteger(1, 0, NULL)",
         ((ReadIntegerFn)Need("Pelmora_ReadInteger"))(device, 0, NULL), StatusInvalidParameter,
         NULL);

    printf("\nStatus messages (Pelmora_GetErrorString)\n");
    for (code = -1000; code >= -1009; --code)
        printf("  %6d  %s\n", code, g_message(code));
    printf("  %6d  %s\n", 0, g_message(0));

    printf("\nLifecycle\n");
    Show("Pelmora_Uninit()", ((VoidFn)Need("Pelmora_Uninit"))(), 0, NULL);

    printf("\n%s\n", g_unexpected == 0 ? "Every call returned what it should."
                                       : "Some calls did not return what they should.");
    FreeLibrary(g_library);
    return g_unexpected == 0 ? 0 : 1;
}
