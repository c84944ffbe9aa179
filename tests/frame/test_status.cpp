// Status messages and the translation of provider results.
#include <climits>
#include <cstring>

#include <gtest/gtest.h>

#include "status.h"
#include "pelmora.h"

namespace {

// Checks two status functions against tables of expected answers: the lookup from code to message
// and the mapping from provider results to library codes. One message table feeds both the test of
// the texts and the test of the pointers, so a row added there is covered twice. The other two
// tests carry their own lists. No test here calls Pelmora_Init, so both functions have to work
// with nothing bound.
struct MessageCase {
    int code;
    const char *message;
};

const MessageCase kMessages[] = {
    {-1000, "Dravex RT can not be found in registry."},
    {-1001, "Unable to find Dravex RT gaverth.dll file."},
    {-1002, "Unable to load DLL."},
    {-1003, "Unable to locate function when loading DLL."},
    {-1004, "Shared memory offset invalid."},
    {-1005, "Device not found."},
    {-1006, "Out of memory."},
    {-1007, "Error reading registry."},
    {-1008, "Invalid parameter passed to function."},
    {-1009, "Unknown Dravex Error."},
    // Everything outside the library's range, success and both ends of the
    // 32-bit range included, reads the same.
    {0, "Unknown error."},
    {1, "Unknown error."},
    {-1, "Unknown error."},
    {-999, "Unknown error."},
    {-1010, "Unknown error."},
    {1009, "Unknown error."},
    {INT_MAX, "Unknown error."},
    {INT_MIN, "Unknown error."},
    {INT_MIN + 1009, "Unknown error."},  // wraps to index 0 if done in signed 32 bits wrongly
    {INT_MAX - 1008, "Unknown error."},
};

TEST(ErrorString, GivesTheMessageOfEveryCode)
{
    for (const MessageCase &c : kMessages) {
        const char *text = Pelmora_GetErrorString(c.code);
        ASSERT_NE(text, nullptr) << c.code;
        EXPECT_STREQ(text, c.message) << c.code;
    }
}

TEST(ErrorString, SameCodeGivesTheSamePointer)
{
    // EXPECT_EQ on two char pointers compares addresses, not text, so a lookup that built its
    // message in a fresh buffer on each call would fail here.
    for (const MessageCase &c : kMessages)
        EXPECT_EQ(Pelmora_GetErrorString(c.code), Pelmora_GetErrorString(c.code)) << c.code;
    // One static text serves every unknown code.
    EXPECT_EQ(Pelmora_GetErrorString(0), Pelmora_GetErrorString(INT_MIN));
}

TEST(ErrorString, NamedConstantsHaveTheirValues)
{
    // The order matters: the loop below derives the expected value from the position in this list.
    const int codes[] = {StatusOk, StatusRuntimeNotRegistered, StatusProviderFileNotFound,
                         StatusLoadLibraryFailed, StatusEntryPointMissing, StatusOffsetInvalid,
                         StatusDeviceNotFound, StatusOutOfMemory, StatusRegistryReadError,
                         StatusInvalidParameter, StatusProviderUnknownError};
    // Position 1 gives -999 - 1 = -1000 and position 10 gives -1009; StatusOk at position 0 is the
    // exception. The bound 11 has to follow the length of the list.
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(codes[i], i == 0 ? 0 : -999 - i);
}

TEST(TranslateProviderResult, MapsPositiveResultsAndPassesTheRest)
{
    // Only 1 and 2 have codes of their own; the other positive results tried, up to INT_MAX,
    // become -1009. Zero and negative values come back unchanged, even -1, which is no library
    // code.
    const struct {
        int providerResult;
        int status;
    } cases[] = {
        {0, 0},        {1, -1005},           {2, -1004},     {3, -1009},
        {4, -1009},    {INT_MAX, -1009},     {-1, -1},       {-1008, -1008},
        {-1000, -1000}, {-1009, -1009},      {INT_MIN, INT_MIN},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pelmora::TranslateProviderResult(c.providerResult), c.status) << c.providerResult;
}

}  // namespace
