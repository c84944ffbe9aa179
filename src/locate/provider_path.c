/* The provider's full path from an installation's folder. */
#include "version_table.h"

#include <string.h>

#include "provider/contract.h"
#include "frame/runtime_seam.h"
#include "pelmora.h"

/* Room for "\gaverth.dll" (12 characters) and the terminating zero. */
#define PROVIDER_SUFFIX_ROOM 13

int ComposeProviderPath(const char *text, size_t textLimit, char **path)
{
    const char *end;
    size_t length;
    char *composed;
    int endsInSeparator;

    if (text == NULL)
        return 0;
    end = (const char *)memchr(text, '\0', textLimit);
    length = end != NULL ? (size_t)(end - text) : textLimit;
    if (length == 0)
        return 0;

    composed = (char *)g_runtimeApi.Allocate(length + PROVIDER_SUFFIX_ROOM);
    if (composed == NULL)
        return StatusOutOfMemory;
    memcpy(composed, text, length);

    /* A final backslash is a separator unless it is the second byte of a
     * double-byte character, as 0x5C may be in code pages such as 932. A
     * lone backslash has no byte before it and is a separator. */
    endsInSeparator = text[length - 1] == '\\' &&
                      (length == 1 || !g_runtimeApi.IsLeadByte((unsigned char)text[length - 2]));
    if (endsInSeparator)
        memcpy(composed + length, PELMORA_PROVIDER_FILE_NAME, sizeof PELMORA_PROVIDER_FILE_NAME);
    else
        memcpy(composed + length, "\\" PELMORA_PROVIDER_FILE_NAME,
               sizeof "\\" PELMORA_PROVIDER_FILE_NAME);

    *path = composed;
    return 0;
}
