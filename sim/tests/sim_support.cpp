#include "sim_support.h"

#include <atomic>

#include "support/wine_env.h"

std::string SimDllPath()
{
    std::string relative = ProgramFolder() + "..\\sim\\gaverth.dll";
    char full[MAX_PATH];
    DWORD length = GetFullPathNameA(relative.c_str(), sizeof full, full, nullptr);
    return length > 0 && length < sizeof full ? std::string(full, length) : relative;
}

namespace {

// By UTF-16 names, so that what a test made under any name goes too.
void RemoveTree(const std::wstring &path)
{
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            std::wstring child = path + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(child);
            else
                DeleteFileW(child.c_str());
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    RemoveDirectoryW(path.c_str());
}

void RemoveTree(const std::string &path)
{
    wchar_t wide[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH) > 0)
        RemoveTree(std::wstring(wide));
}

}  // namespace

TempFolder::TempFolder() : path_(NewScratchFolder("pelmora-sim-test")) {}

TempFolder::~TempFolder() { RemoveTree(path_); }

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
    while (ReadFile(file, buffer, sizeof buffer, &done, nullptr) && done > 0)
        bytes.append(buffer, done);
    CloseHandle(file);
    return bytes;
}

ScopedVariable::ScopedVariable(const char *name, const char *value) : name_(name)
{
    char old[32768];
    DWORD length = GetEnvironmentVariableA(name, old, sizeof old);
    if (length > 0 && length < sizeof old) {
        hadOld_ = true;
        old_.assign(old, length);
    }
    SetEnvironmentVariableA(name, value);
}

ScopedVariable::~ScopedVariable()
{
    SetEnvironmentVariableA(name_.c_str(), hadOld_ ? old_.c_str() : nullptr);
}

SimModule::SimModule(const std::string &path)
{
    module_ = LoadLibraryA(path.c_str());
    if (module_ == nullptr) {
        loadError_ = GetLastError();
        return;
    }
#define SIM_SUPPORT_BIND(name) name = Get<name##Fn>(#name);
    PELMORA_PROVIDER_EXPORTS(SIM_SUPPORT_BIND)
#undef SIM_SUPPORT_BIND
    deviceCount = Get<PelmoraSimDeviceCountFn>("PelmoraSimDeviceCount");
    getDevice = Get<PelmoraSimGetDeviceFn>("PelmoraSimGetDevice");
    configSource = Get<PelmoraSimConfigSourceFn>("PelmoraSimConfigSource");
    dataFolder = Get<PelmoraSimDataFolderFn>("PelmoraSimDataFolder");
    resetDevice = Get<PelmoraSimResetDeviceFn>("PelmoraSimResetDevice");
}

SimModule::~SimModule()
{
    if (module_ != nullptr)
        FreeLibrary(module_);
}

std::vector<PelmoraSimDevice> SimModule::Devices() const
{
    std::vector<PelmoraSimDevice> devices(deviceCount());
    for (size_t i = 0; i < devices.size(); ++i)
        getDevice(static_cast<int>(i), &devices[i]);
    return devices;
}

ChildProcess::ChildProcess(const std::string &program, const std::string &arguments)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE write = nullptr;
    if (!CreatePipe(&output_read_, &write, &inherit, 0))
        return;
    SetHandleInformation(output_read_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write;
    startup.hStdError = write;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string path = ProgramFolder() + program;
    std::string line = "\"" + path + "\" " + arguments;
    PROCESS_INFORMATION info = {};
    if (CreateProcessA(path.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &info)) {
        process_ = info.hProcess;
        CloseHandle(info.hThread);
    }
    CloseHandle(write);
}

ChildProcess::~ChildProcess()
{
    if (process_ != nullptr) {
        if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT)
            TerminateProcess(process_, 99);
        CloseHandle(process_);
    }
    if (output_read_ != nullptr)
        CloseHandle(output_read_);
}

int ChildProcess::Wait()
{
    if (process_ == nullptr)
        return -1;
    // The pipe reaches its end when the child exits; its output is short.
    char buffer[4096];
    DWORD done = 0;
    while (ReadFile(output_read_, buffer, sizeof buffer, &done, nullptr) && done > 0)
        output_.append(buffer, done);
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
}

int RunChild(const std::string &program, const std::string &arguments, std::string *output)
{
    ChildProcess child(program, arguments);
    int code = child.Wait();
    if (output != nullptr)
        *output = child.output();
    return code;
}
