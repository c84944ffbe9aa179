/*
 * Reads and writes whole files as raw bytes through C stdio. A unique_ptr owns each stream, so it
 * is closed on a throw too; both functions report trouble as a Failure that names the path.
 */
#include "device_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "failure.h"

namespace pelmora::tool {

namespace {

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

std::vector<unsigned char> ReadWholeFile(const std::string &path)
{
    File file(std::fopen(path.c_str(), "rb"));
    if (!file)
        throw Failure("cannot open " + path + ": " + std::strerror(errno));
    std::vector<unsigned char> bytes;
    unsigned char block[65536];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, file.get())) > 0)
        bytes.insert(bytes.end(), block, block + got);
    // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart.
    if (std::ferror(file.get()))
        throw Failure("cannot read " + path + ": " + std::strerror(errno));
    return bytes;
}

void WriteWholeFile(const std::string &path, const std::vector<unsigned char> &bytes)
{
    File file(std::fopen(path.c_str(), "wb"));
    if (!file)
        throw Failure("cannot create " + path + ": " + std::strerror(errno));
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    // fclose flushes buffered bytes, so a full disk may show only here. release stops the deleter
    // from closing the stream twice.
    written = std::fclose(file.release()) == 0 && written;
    if (!written) {
        std::remove(path.c_str());
        throw Failure("cannot write " + path + ": " + std::strerror(errno));
    }
}

}  // namespace pelmora::tool
