// pelmora_tool_bench: what pelmora save and load of a large device cost,
// beside a copy of the same file, measured side by side in one run.
//
//   pelmora_tool_bench [--tool FOLDER] [MiB] [rounds]
//
// Makes a simulator device of MiB mebibytes (64 unless given) in a scratch
// folder, fills it with a pattern, and then, round after round, times
// `pelmora save`, `pelmora load` and CopyFile of the saved file; then the
// 4-byte reads that save makes, made by this program straight through
// pelmora.dll. Prints each round's seconds and the best of each with its
// ratio to the copy. --tool times the pelmora.exe and pelmora.dll of another
// folder (an older build, say) against the same simulator.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double Now()
{
    static LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    if (frequency.QuadPart == 0)
        QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

std::string ProgramFolder()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string text(path, length);
    return text.substr(0, text.find_last_of('\\') + 1);
}

bool Copy(const std::string &from, const std::string &to)
{
    if (CopyFileA(from.c_str(), to.c_str(), FALSE))
        return true;
    std::fprintf(stderr, "pelmora_tool_bench: cannot copy %s to %s (error %lu)\n", from.c_str(),
                 to.c_str(), GetLastError());
    return false;
}

// Runs pelmora.exe in 'folder' with the arguments and waits; its exit status.
int Tool(const std::string &folder, const std::string &arguments)
{
    std::string line = "\"" + folder + "pelmora.exe\" " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                        &startup, &info))
        return -1;
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return static_cast<int>(code);
}

double Timed(const std::string &folder, const std::string &arguments)
{
    const double start = Now();
    const int status = Tool(folder, arguments);
    const double seconds = Now() - start;
    if (status != 0) {
        std::fprintf(stderr, "pelmora_tool_bench: pelmora %s exited with %d\n", arguments.c_str(),
                     status);
        std::exit(1);
    }
    return seconds;
}

typedef int(__stdcall *VoidFn)(void);
typedef int(__stdcall *ReadIntegerFn)(short, unsigned int, int *);

// The reads that save makes, without the tool around them.
double Calls(const std::string &folder, unsigned bytes)
{
    HMODULE library = LoadLibraryA((folder + "pelmora.dll").c_str());
    auto init = reinterpret_cast<VoidFn>(reinterpret_cast<void (*)()>(
        GetProcAddress(library, "Pelmora_Init")));
    auto uninit = reinterpret_cast<VoidFn>(reinterpret_cast<void (*)()>(
        GetProcAddress(library, "Pelmora_Uninit")));
    auto read = reinterpret_cast<ReadIntegerFn>(reinterpret_cast<void (*)()>(
        GetProcAddress(library, "Pelmora_ReadInteger")));
    if (library == nullptr || init == nullptr || init() != 0) {
        std::fprintf(stderr, "pelmora_tool_bench: pelmora.dll does not start\n");
        std::exit(1);
    }
    volatile int sink = 0;
    const double start = Now();
    for (unsigned offset = 0; offset < bytes; offset += 4) {
        int value = 0;
        read(0, offset, &value);
        sink = sink + value;
    }
    const double seconds = Now() - start;
    uninit();
    FreeLibrary(library);
    return seconds;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string tool = ProgramFolder();
    std::vector<unsigned> numbers;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tool") == 0 && i + 1 < argc) {
            tool = argv[++i];
            if (tool.back() != '\\')
                tool += '\\';
        } else {
            numbers.push_back(static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10)));
        }
    }
    const unsigned mebibytes = numbers.size() > 0 && numbers[0] > 0 ? numbers[0] : 64;
    const unsigned rounds = numbers.size() > 1 && numbers[1] > 0 ? numbers[1] : 3;
    const unsigned bytes = mebibytes * 1024u * 1024u;

    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string folder =
        std::string(temp) + "pelmora-tool-bench-" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(folder.c_str(), nullptr);
    if (!Copy(tool + "pelmora.exe", folder + "pelmora.exe") ||
        !Copy(tool + "pelmora.dll", folder + "pelmora.dll") ||
        !Copy(ProgramFolder() + "..\\sim\\gaverth.dll", folder + "gaverth.dll"))
        return 1;
    const std::string config = folder + "bench.ini";
    FILE *file = std::fopen(config.c_str(), "w");
    std::fprintf(file, "0 big %u\ndata-folder memory\n", bytes);
    std::fclose(file);
    // The tool's children and this program load the simulator beside
    // pelmora.dll, on the Phar Lap setting.
    SetEnvironmentVariableA("OS", "PharLap");
    SetEnvironmentVariableA("PELMORA_SIM_CONFIG", config.c_str());
    SetEnvironmentVariableA("PELMORA_TRACE", nullptr);

    // A pattern, so that the device's pages are real and the file is not
    // all zeros.
    const std::string pattern = folder + "pattern.bin";
    std::vector<unsigned char> bytesOut(bytes);
    for (unsigned i = 0; i < bytes; ++i)
        bytesOut[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
    file = std::fopen(pattern.c_str(), "wb");
    std::fwrite(bytesOut.data(), 1, bytesOut.size(), file);
    std::fclose(file);
    Timed(folder, "load 0 pattern.bin");

    std::printf("%u MiB device, %u rounds; tool from %s\n", mebibytes, rounds, tool.c_str());
    std::printf("round    save s    load s    copy s   calls s\n");
    double best[4] = {1e30, 1e30, 1e30, 1e30};
    for (unsigned round = 1; round <= rounds; ++round) {
        double seconds[4];
        seconds[0] = Timed(folder, "save 0 saved.bin");
        seconds[1] = Timed(folder, "load 0 saved.bin");
        const double start = Now();
        Copy(folder + "saved.bin", folder + "copy.bin");
        seconds[2] = Now() - start;
        seconds[3] = Calls(folder, bytes);
        std::printf("%5u  %8.3f  %8.3f  %8.3f  %8.3f\n", round, seconds[0], seconds[1], seconds[2],
                    seconds[3]);
        for (int i = 0; i < 4; ++i)
            if (seconds[i] < best[i])
                best[i] = seconds[i];
    }
    std::printf("best   %8.3f  %8.3f  %8.3f  %8.3f\n", best[0], best[1], best[2], best[3]);
    std::printf("save / copy %.1f, load / copy %.1f, save / calls %.2f, load / calls %.2f\n",
                best[0] / best[2], best[1] / best[2], best[0] / best[3], best[1] / best[3]);
    for (const char *name : {"pelmora.exe", "pelmora.dll", "gaverth.dll", "bench.ini",
                             "pattern.bin", "saved.bin", "copy.bin"})
        DeleteFileA((folder + name).c_str());
    // The simulator's memory files.
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "memory\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do
            DeleteFileA((folder + "memory\\" + found.cFileName).c_str());
        while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA((folder + "memory").c_str());
    RemoveDirectoryA(folder.c_str());
    return 0;
}
