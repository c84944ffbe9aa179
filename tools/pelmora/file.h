// A file that the tool reads or writes, opened by its UTF-16 name so that
// any name the file system allows works. Every failure is a Failure that
// names the file and the system's reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelmora::tool {

class File {
public:
    // An existing file for reading, shared with writers (a program may be
    // appending to a trace right now).
    static File OpenForReading(const std::string &path);
    // A new or emptied file for writing; Discard removes it again.
    static File Create(const std::string &path);

    File(File &&other) noexcept;
    File &operator=(File &&other) = delete;
    File(const File &) = delete;
    ~File();

    const std::string &Path() const { return path_; }
    std::uint64_t Size() const;
    // Up to 'length' bytes; 0 at the end of the file.
    std::size_t Read(void *bytes, std::size_t length);
    void Write(const void *bytes, std::size_t length);
    // Back to the start, for a file that was cut short under the reader.
    void Rewind();
    // The position of the next Read, and a move of it.
    std::uint64_t Position() const;
    void Seek(std::uint64_t position);
    // Cuts a written file to 'size' bytes, and writes on from there.
    void Cut(std::uint64_t size);
    // Closes a written file, and fails when its last bytes could not be
    // written.
    void Close();
    // Closes and deletes a file that Create made.
    void Discard();

private:
    File(void *handle, const std::string &path) : handle_(handle), path_(path) {}
    void *handle_;
    std::string path_;
};

}  // namespace pelmora::tool
