/*
 * Makes and removes temporary folders, and moves whole files to and from strings. The
 * ScratchFolder constructor settles on a name by creating the folder and keeps the path; the
 * destructor hands that path to RemoveTree, which converts it to UTF-16 and deletes from the
 * leaves upwards. Failures while deleting or writing are not reported.
 */
#include "support/scratch.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

ScratchFolder::ScratchFolder(const std::string &prefix)
{
    // Shared by the whole process and atomic, so two folders asked for at the same tick, even on
    // two threads, get different names.
    static std::atomic<unsigned> counter{0};
    char base[MAX_PATH];
    DWORD length = GetTempPathA(sizeof base, base);
    // Creating the folder is the test of uniqueness: a name already taken,
    // by whatever process, is passed over for the next.
    for (;;) {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        char name[96];
        std::snprintf(name, sizeof name, "%s-%lu-%llx-%u", prefix.c_str(),
                      static_cast<unsigned long>(GetCurrentProcessId()),
                      static_cast<unsigned long long>(now.QuadPart), ++counter);
        path_ = std::string(base, length) + name;
        // A taken name is the one error worth another turn; a missing temporary folder, say, would
        // fail for ever.
        if (CreateDirectoryA(path_.c_str(), nullptr) || GetLastError() != ERROR_ALREADY_EXISTS)
            return;
    }
}

ScratchFolder::~ScratchFolder() { RemoveTree(path_); }

namespace {

// By UTF-16 names, so that what a test made under any name goes too.
void RemoveTree(const std::wstring &path)
{
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            // Following these entries would recurse into the folder itself and into its parent.
            if (name == L"." || name == L"..")
                continue;
            std::wstring child = path + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(child);
            else
                DeleteFileW(child.c_str());
        } while (FindNextFileW(find, &found));
        // Closed before the removal below, because an open search keeps the folder in use.
        FindClose(find);
    }
    // Succeeds on an empty folder alone, so an entry that could not be deleted keeps the folders
    // above it too.
    RemoveDirectoryW(path.c_str());
}

}  // namespace

void RemoveTree(const std::string &path)
{
    wchar_t wide[MAX_PATH];
    // The length -1 converts the terminator as well. A path that does not fit gives 0, and nothing
    // is deleted.
    if (MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH) > 0)
        RemoveTree(std::wstring(wide));
}

void WriteFileBytes(const std::string &path, const std::string &bytes)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD done = 0;
    if (file != INVALID_HANDLE_VALUE) {
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
        CloseHandle(file);
    }
}

std::string ReadFileBytes(const std::string &path)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string bytes;
    if (file == INVALID_HANDLE_VALUE)
        return bytes;
    char buffer[65536];
    DWORD done = 0;
    // A successful read of 0 bytes is the end of the file. A failed read ends the loop too, and
    // what was read before it is returned.
    while (ReadFile(file, buffer, sizeof buffer, &done, nullptr) && done > 0)
        bytes.append(buffer, done);
    CloseHandle(file);
    return bytes;
}
