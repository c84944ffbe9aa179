// The provider's full path from an installation's folder, and how to load
// it. Free of Windows headers.
#pragma once

#include <cstddef>

namespace pelmora {

// Composes "<text>\gaverth.dll", or "<text>gaverth.dll" when the text
// already ends in a separator. The text ends at its first zero byte or after
// textLimit bytes, whichever comes first, so that a registry value without a
// terminating zero is never read past its data. A null or empty text
// returns 0 and leaves *path untouched. Otherwise a block of the text's
// length plus 13 bytes is allocated: on failure StatusOutOfMemory is
// returned and *path left untouched; on success *path receives the
// zero-terminated path, which the caller releases.
[[nodiscard]] int ComposeProviderPath(const char *text, std::size_t textLimit, char **path);

// True for a path that names its folder without reference to the current
// one: a drive and a separator ("C:\", "C:/") or a UNC path ("\\server").
// Only such a path may be loaded so that the provider's own folder is
// searched for the libraries it imports.
bool IsAbsolutePath(const char *path);

}  // namespace pelmora
