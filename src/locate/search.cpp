#include "search.h"

#include <cstdint>

#include "provider_path.h"
#include "registry_api.h"
#include "status.h"
#include "unique_block.h"

namespace pelmora {
namespace {

// Every key is opened with these rights only, in the process's default
// view of the registry.
constexpr REGSAM kSearchKeyAccess = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS;

// RegQueryInfoKeyA counts the longest subkey name in UTF-16 units, but
// RegEnumKeyExA writes it in the active code page, where one unit takes up
// to 3 bytes (UTF-8; 2 in the double-byte code pages).
constexpr DWORD kAnsiBytesPerUnit = 3;

enum class NameRead { Read, TooLong, Failed };

// One search: the run-time key and the name buffer live for all of it,
// each try's key and buffers for that try. Owners are declared in the
// reverse of the order they are released in.
class Search {
public:
    explicit Search(const SearchObserver *observer) : observer_(observer) {}

    int Run(HMODULE *provider)
    {
        int status = Open();
        if (status >= 0)
            status = ReadVersionTable();
        if (status >= 0)
            status = TryInstallations(provider);
        SearchStep step{SearchEvent::Ended};
        step.status = status;
        Report(step);
        return status;
    }

private:
    void Report(const SearchStep &step) const
    {
        if (observer_ != nullptr)
            observer_->step(observer_->context, step);
    }

    const RegistryFunctions &registry() const { return g_registryApi.functions; }

    int Open()
    {
        HKEY key = nullptr;
        SearchStep opened{SearchEvent::RuntimeKeyOpened};
        opened.error = registry().RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRuntimeKeyName, 0,
                                                kSearchKeyAccess, &key);
        Report(opened);
        if (opened.error != ERROR_SUCCESS)
            return StatusRuntimeNotRegistered;
        runtimeKey_.reset(key);

        SearchStep queried{SearchEvent::RuntimeKeyQueried};
        queried.error = registry().RegQueryInfoKeyA(runtimeKey_.get(), nullptr, nullptr, nullptr,
                                                    &subKeyCount_, &longestName_, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr, nullptr);
        queried.subKeyCount = subKeyCount_;
        queried.longestName = longestName_;
        Report(queried);
        if (queried.error != ERROR_SUCCESS)
            return StatusRegistryReadError;
        if (subKeyCount_ == 0)
            return StatusProviderFileNotFound;

        if (longestName_ > (SIZE_MAX - 1) / kAnsiBytesPerUnit)
            return StatusOutOfMemory;
        nameBytes_ = static_cast<std::size_t>(longestName_) * kAnsiBytesPerUnit + 1;
        name_.reset(AllocateBlock(nameBytes_));
        if (!name_)
            return StatusOutOfMemory;
        name_.get()[0] = '\0';
        return StatusOk;
    }

    // Reads the name of the subkey at the index into the name buffer,
    // always zero-terminated. A name that does not fit even so is reported
    // as too long, never as a failure of the registry.
    NameRead ReadSubKeyName(DWORD index, long &error)
    {
        DWORD length = static_cast<DWORD>(nameBytes_);
        error = registry().RegEnumKeyExA(runtimeKey_.get(), index, name_.get(), &length, nullptr,
                                         nullptr, nullptr, nullptr);
        if (error == ERROR_MORE_DATA)
            return NameRead::TooLong;
        if (error != ERROR_SUCCESS)
            return NameRead::Failed;
        name_.get()[length < nameBytes_ ? length : nameBytes_ - 1] = '\0';
        return NameRead::Read;
    }

    // Fills the version table from every subkey. The first sixteen take the
    // rows of their index; after them only a higher version gets in, so
    // that the newest installation is in the table however many there are.
    // A name too long to read stays an empty row, like a name without a
    // number: it is never tried.
    int ReadVersionTable()
    {
        ClearVersionTable(versions_);
        for (DWORD index = 0; index < subKeyCount_; ++index) {
            SearchStep step{SearchEvent::NameRead};
            step.index = index;
            NameRead read = ReadSubKeyName(index, step.error);
            if (read == NameRead::Failed) {
                Report(step);
                return StatusRegistryReadError;
            }
            VersionEntry entry{};
            if (read == NameRead::Read) {
                int status = ParseVersionName(name_.get(), entry);
                if (status < 0)
                    return status;
                step.name = name_.get();
            }
            entry.subKeyIndex = static_cast<int>(index);
            step.version = &entry;
            Report(step);
            if (index < static_cast<DWORD>(kVersionTableRows))
                versions_.rows[index] = entry;
            else
                KeepHigherVersion(versions_, entry);
        }
        SortVersionTable(versions_);
        return StatusOk;
    }

    // Tries the installations from the highest version down. A missing,
    // unreadable or empty "Path", or a provider that does not load from it,
    // moves on to the next row; a registry or memory failure ends the
    // search.
    int TryInstallations(HMODULE *provider)
    {
        for (int row = 0; row < kVersionTableRows; ++row) {
            const VersionEntry &entry = versions_.rows[row];
            // Rows without a major number, the empty ones among them, are
            // never tried, nor is anything after them.
            if (entry.major == 0)
                return StatusProviderFileNotFound;

            // Only the indices of the first phase are kept, not the names.
            SearchStep tried{SearchEvent::TryStarted};
            tried.row = row;
            tried.index = static_cast<DWORD>(entry.subKeyIndex);
            tried.version = &entry;
            NameRead read = ReadSubKeyName(tried.index, tried.error);
            if (read == NameRead::Failed)
                return StatusRegistryReadError;
            if (read == NameRead::TooLong)
                continue;
            tried.name = name_.get();
            Report(tried);

            int status = TryInstallation(provider);
            if (status != kTryFailed)
                return status;
        }
        return StatusProviderFileNotFound;
    }

    // A try's result beside the statuses: positive, so never one of them.
    enum : int { kTryFailed = 1 };

    // One installation: StatusOk with the provider loaded, a negative status
    // that ends the search, or kTryFailed to go on with the next row. What
    // the try holds is given back when it ends, before the next one starts.
    int TryInstallation(HMODULE *provider)
    {
        UniqueBlock providerPath;
        UniqueBlock value;
        UniqueRegistryKey versionKey;

        HKEY key = nullptr;
        SearchStep opened{SearchEvent::VersionKeyOpened};
        opened.error =
            registry().RegOpenKeyExA(runtimeKey_.get(), name_.get(), 0, kSearchKeyAccess, &key);
        Report(opened);
        if (opened.error != ERROR_SUCCESS)
            return StatusRegistryReadError;
        versionKey.reset(key);

        value.reset(AllocateBlock(kPathValueBytes));
        if (!value)
            return StatusOutOfMemory;
        value.get()[0] = '\0';

        // The value's registry type is not examined. Its text is bounded by
        // the bytes the registry returned, which need hold no zero.
        DWORD size = kPathValueBytes;
        SearchStep read{SearchEvent::PathRead};
        read.error = registry().RegQueryValueExA(versionKey.get(), kPathValueName, nullptr,
                                                 nullptr, reinterpret_cast<LPBYTE>(value.get()),
                                                 &size);
        read.text = value.get();
        read.textLength = size <= kPathValueBytes ? size : kPathValueBytes;
        Report(read);
        if (read.error != ERROR_SUCCESS)
            return kTryFailed;

        int status = ComposeProviderPath(value.get(), read.textLength, providerPath.put());
        if (status < 0)
            return status;
        SearchStep composed{SearchEvent::ProviderPathComposed};
        composed.text = providerPath.get();
        Report(composed);
        if (!providerPath)
            return kTryFailed;

        SearchStep loaded{SearchEvent::ProviderLoaded};
        loaded.text = providerPath.get();
        loaded.module = LoadProvider(providerPath.get());
        if (loaded.module == nullptr && observer_ != nullptr)
            loaded.error = static_cast<long>(GetLastError());
        Report(loaded);
        if (loaded.module == nullptr)
            return kTryFailed;
        *provider = loaded.module;
        return StatusOk;
    }

    // A full path is loaded so that the provider's own folder is searched
    // for the libraries it imports; the flag's meaning is undefined for a
    // relative path, which keeps the plain search.
    static HMODULE LoadProvider(const char *path)
    {
        if (IsAbsolutePath(path))
            return g_systemApi.LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        return g_systemApi.LoadLibraryA(path);
    }

    const SearchObserver *observer_;
    UniqueRegistryKey runtimeKey_;
    UniqueBlock name_;
    std::size_t nameBytes_ = 0;
    DWORD subKeyCount_ = 0;
    DWORD longestName_ = 0;
    VersionTable versions_{};
};

}  // namespace

int LoadProviderFromRegistry(HMODULE *provider, const SearchObserver *observer)
{
    *provider = nullptr;
    // The keys and buffers are given back when the search object goes; a
    // loaded provider is the caller's.
    return Search(observer).Run(provider);
}

}  // namespace pelmora
