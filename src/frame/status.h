/* Status codes and the translation of provider results. Free of Windows
 * headers so that it builds on any host. */
#ifndef PELMORA_FRAME_STATUS_H
#define PELMORA_FRAME_STATUS_H

#include "pelmora.h"

/* The provider reports 0 for success, 1 for an unknown device, 2 for an
 * invalid offset and any other positive value for a failure it does not
 * explain; negative results are its own codes and pass through unchanged,
 * sharing one value space with ours. Inline: every access operation applies
 * it to its one provider call. */
static inline int TranslateProviderResult(int providerResult)
{
    if (providerResult <= 0)
        return providerResult;
    if (providerResult == 1)
        return StatusDeviceNotFound;
    if (providerResult == 2)
        return StatusOffsetInvalid;
    return StatusProviderUnknownError;
}

#endif
