// Scratch folders and whole-file reads and writes for the Windows test
// programs.
#pragma once

#include <string>

// A new, empty folder of its own under the temporary folder, removed with
// all it holds when this goes. Its name is unique among the folders there
// (made by this process, another test program or an earlier run alike):
// Wine reuses process ids, so the name never rests on one alone.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string &prefix = "pelmora-test");
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    // The folder's full path, without a trailing backslash.
    const std::string &path() const { return path_; }
    // A name inside the folder.
    std::string operator/(const std::string &name) const { return path_ + "\\" + name; }

private:
    std::string path_;
};

// Deletes the folder and everything below it, as far as it can, by UTF-16
// names, so that entries whose names the code page lacks go too.
void RemoveTree(const std::string &path);

// Writes the file anew with the bytes.
void WriteFileBytes(const std::string &path, const std::string &bytes);
// The file's bytes; empty when it cannot be read. Reads also a file that
// another process has open for writing.
std::string ReadFileBytes(const std::string &path);
