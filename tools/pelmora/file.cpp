#include "file.h"

#include <windows.h>

#include "code_page.h"
#include "failure.h"
#include "output.h"

namespace pelmora::tool {

File File::OpenForReading(const std::string &path)
{
    HANDLE handle = CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw Failure("cannot open " + path + ": " + LastSystemError());
    return File(handle, path);
}

File File::Create(const std::string &path)
{
    // Others may read the file while it is open here, but not open it for writing or delete it.
    HANDLE handle = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw Failure("cannot create " + path + ": " + LastSystemError());
    return File(handle, path);
}

File::File(File &&other) noexcept : handle_(other.handle_), path_(std::move(other.path_))
{
    // Without this the moved-from object's destructor would close the handle that this one now
    // owns.
    other.handle_ = INVALID_HANDLE_VALUE;
}

File::~File()
{
    if (handle_ != INVALID_HANDLE_VALUE)
        CloseHandle(handle_);
}

std::uint64_t File::Size() const
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_, &size))
        throw Failure("cannot read the size of " + path_ + ": " + LastSystemError());
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t File::Read(void *bytes, std::size_t length)
{
    DWORD got = 0;
    // ReadFile takes a 32-bit length, so one call asks for at most 1 GiB. A caller that wants more
    // has to loop until 0.
    const DWORD chunk = length > 0x40000000 ? 0x40000000 : static_cast<DWORD>(length);
    if (!ReadFile(handle_, bytes, chunk, &got, nullptr))
        throw Failure("cannot read " + path_ + ": " + LastSystemError());
    return got;
}

void File::Write(const void *bytes, std::size_t length)
{
    const char *at = static_cast<const char *>(bytes);
    while (length > 0) {
        DWORD written = 0;
        const DWORD chunk = length > 0x40000000 ? 0x40000000 : static_cast<DWORD>(length);
        // A success that wrote nothing counts as a failure, since length would not shrink and the
        // loop would not end.
        if (!WriteFile(handle_, at, chunk, &written, nullptr) || written == 0)
            throw Failure("cannot write " + path_ + ": " + LastSystemError());
        at += written;
        length -= written;
    }
}

void File::Rewind()
{
    LARGE_INTEGER start{};
    SetFilePointerEx(handle_, start, nullptr, FILE_BEGIN);
}

void File::Seek(std::uint64_t position)
{
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(position);
    SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN);
}

void File::Cut(std::uint64_t size)
{
    Seek(size);
    SetEndOfFile(handle_);
}

std::uint64_t File::Position() const
{
    LARGE_INTEGER zero{}, at{};
    // A move by zero from the current place changes nothing and reports the position.
    SetFilePointerEx(handle_, zero, &at, FILE_CURRENT);
    return static_cast<std::uint64_t>(at.QuadPart);
}

void File::Close()
{
    HANDLE handle = handle_;
    // Cleared before the close is checked, so that the destructor does not close the handle again
    // when this throws.
    handle_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(handle))
        throw Failure("cannot write " + path_ + ": " + LastSystemError());
}

void File::Discard()
{
    // The handle is closed first because Create does not share deletion: DeleteFileW would be
    // refused while it is open. After Close it is already invalid, and only the deletion remains.
    if (handle_ != INVALID_HANDLE_VALUE)
        CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    DeleteFileW(Wide(path_).c_str());
}

}  // namespace pelmora::tool
