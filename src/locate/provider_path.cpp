#include "provider_path.h"

#include <cstring>

#include "contract.h"
#include "runtime_api.h"
#include "status.h"

namespace pelmora {
namespace {

constexpr char kFileName[] = PELMORA_PROVIDER_FILE_NAME;
constexpr char kSeparatedFileName[] = "\\" PELMORA_PROVIDER_FILE_NAME;
// Room for "\gaverth.dll" (12 characters) and the terminating zero.
constexpr std::size_t kSuffixRoom = sizeof kSeparatedFileName;
static_assert(kSuffixRoom == 13, "\\gaverth.dll and its zero");

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

int ComposeProviderPath(const char *text, std::size_t textLimit, char **path)
{
    if (text == nullptr)
        return 0;
    const void *end = std::memchr(text, '\0', textLimit);
    std::size_t length = end != nullptr ? static_cast<std::size_t>(static_cast<const char *>(end) - text)
                                        : textLimit;
    if (length == 0)
        return 0;

    char *composed = static_cast<char *>(g_runtimeApi.Allocate(length + kSuffixRoom));
    if (composed == nullptr)
        return StatusOutOfMemory;
    std::memcpy(composed, text, length);

    // A final backslash is a separator unless it is the second byte of a
    // double-byte character, as 0x5C may be in code pages such as 932. The
    // byte before it does not decide alone, since a second byte may look
    // like a lead byte too (0x88 0x9F in code page 932): a byte that is no
    // lead byte always ends a character, and the lead-looking bytes after
    // it pair up from the first, so an odd run leaves its last one leading
    // the backslash. A lone backslash has no byte before it.
    bool endsInSeparator = false;
    if (text[length - 1] == '\\') {
        std::size_t leads = 0;
        while (leads < length - 1 &&
               g_runtimeApi.IsLeadByte(static_cast<unsigned char>(text[length - 2 - leads])))
            ++leads;
        endsInSeparator = leads % 2 == 0;
    }
    if (endsInSeparator)
        std::memcpy(composed + length, kFileName, sizeof kFileName);
    else
        std::memcpy(composed + length, kSeparatedFileName, sizeof kSeparatedFileName);

    *path = composed;
    return 0;
}

bool IsAbsolutePath(const char *path)
{
    // The first two bytes are ASCII in every code page Windows uses, so no
    // double-byte character can be mistaken for them.
    bool drive = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                 path[1] == ':' && IsSeparator(path[2]);
    bool unc = IsSeparator(path[0]) && IsSeparator(path[1]);
    return drive || unc;
}

}  // namespace pelmora
