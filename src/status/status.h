// Status codes, their messages and the translation of provider results.
// Free of Windows headers so that it builds on any host.
#pragma once

#include <cstddef>

#include "contract.h"
#include "pelmora.h"

namespace pelmora {

// Indexed by code + 1009: the first entry is -1009, the last -1000.
inline constexpr const char *kStatusMessages[] = {
    "Unknown Dravex Error.",                       // -1009
    "Invalid parameter passed to function.",       // -1008
    "Error reading registry.",                     // -1007
    "Out of memory.",                              // -1006
    "Device not found.",                           // -1005
    "Shared memory offset invalid.",               // -1004
    "Unable to locate function when loading DLL.", // -1003
    "Unable to load DLL.",                         // -1002
    "Unable to find Dravex RT gaverth.dll file.",  // -1001
    "Dravex RT can not be found in registry.",     // -1000
};
inline constexpr int kFirstStatusCode = StatusProviderUnknownError;
static_assert(sizeof kStatusMessages / sizeof kStatusMessages[0] ==
                  StatusRuntimeNotRegistered - kFirstStatusCode + 1,
              "one message for every code from -1009 to -1000");

inline constexpr char kUnknownErrorMessage[] = "Unknown error.";

// The message of a code; "Unknown error." for every value outside
// -1009..-1000. Unsigned arithmetic folds every such value, the ends of the
// 32-bit range included, past the end of the list.
constexpr const char *StatusMessage(int code)
{
    unsigned int index = static_cast<unsigned int>(code) - static_cast<unsigned int>(kFirstStatusCode);
    return index < sizeof kStatusMessages / sizeof kStatusMessages[0] ? kStatusMessages[index]
                                                                       : kUnknownErrorMessage;
}

// A provider result as a status: success stays 0, an unknown device, an
// invalid offset and any other positive value (a failure the provider does
// not explain) become our codes; negative results are the provider's own
// codes and pass through unchanged, sharing one value space with ours.
// Every access operation applies it to its one provider call.
constexpr int TranslateProviderResult(int providerResult)
{
    if (providerResult <= ProviderOk)
        return providerResult;
    if (providerResult == ProviderDeviceNotFound)
        return StatusDeviceNotFound;
    if (providerResult == ProviderOffsetInvalid)
        return StatusOffsetInvalid;
    return StatusProviderUnknownError;
}

}  // namespace pelmora
