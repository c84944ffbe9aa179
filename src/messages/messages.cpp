// The exported look-up of a status code's message.
#include "status.h"

char *PELMORA_CALL Pelmora_GetErrorString(int errorCode)
{
    // The texts are read-only; the exported type is char * for callers
    // written against it.
    return const_cast<char *>(pelmora::StatusMessage(errorCode));
}
