/* Messages for the library's status codes. */
#include "status.h"

/* Indexed by code + 1009: the first entry is -1009, the last -1000. */
static const char *const kMessages[] = {
    "Unknown Dravex Error.",                      /* -1009 */
    "Invalid parameter passed to function.",      /* -1008 */
    "Error reading registry.",                    /* -1007 */
    "Out of memory.",                             /* -1006 */
    "Device not found.",                          /* -1005 */
    "Shared memory offset invalid.",              /* -1004 */
    "Unable to locate function when loading DLL.",/* -1003 */
    "Unable to load DLL.",                        /* -1002 */
    "Unable to find Dravex RT gaverth.dll file.", /* -1001 */
    "Dravex RT can not be found in registry.",    /* -1000 */
};

static const char kUnknownError[] = "Unknown error.";

char *PELMORA_CALL Pelmora_GetErrorString(int errorCode)
{
    /* Unsigned arithmetic folds every value outside -1009..-1000, the ends
     * of the 32-bit range included, past the end of the list. */
    unsigned int index = (unsigned int)errorCode + 1009u;
    const char *text = index < sizeof kMessages / sizeof kMessages[0]
                           ? kMessages[index]
                           : kUnknownError;
    /* The texts are read-only; the exported type is char * for callers
     * written against it. */
    return (char *)text;
}
