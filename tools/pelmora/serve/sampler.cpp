#include "sampler.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "output.h"

namespace pelmora::tool {

namespace {

double UnixMilliseconds()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const unsigned long long ticks =
        (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return double(ticks - 116444736000000000ULL) / 10000.0;  // from 1601 to 1970, in 100 ns
}

}  // namespace

Sampler::Sampler(const std::vector<WatchEntry> &list, double intervalMilliseconds,
                 std::mutex &calls)
    : list_(list), interval_(intervalMilliseconds), calls_(calls),
      history_(list.size(), intervalMilliseconds)
{
    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stopEvent_ == nullptr)
        throw Failure("cannot make an event: " + LastSystemError());
}

Sampler::~Sampler()
{
    Stop();
    {
        std::lock_guard<std::mutex> lock(calls_);
        session_.reset();
    }
    CloseHandle(stopEvent_);
}

void Sampler::TryInit()
{
    nextInit_ = SteadyMilliseconds() + 1000.0;
    std::lock_guard<std::mutex> lock(calls_);
    try {
        session_.emplace();
        initStatus_ = 0;
    } catch (const LibraryError &failed) {
        std::lock_guard<std::mutex> message(mutex_);
        const bool first = initMessage_.empty();
        initMessage_ = failed.what();
        initStatus_ = failed.status();
        if (first)
            PrintError(std::string("serve: ") + failed.what() +
                       "; serving that status and trying again every second");
    }
}

std::string Sampler::LibraryMessage() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return initMessage_;
}

void Sampler::Take()
{
    if (initStatus_ != 0 && SteadyMilliseconds() >= nextInit_) {
        TryInit();
        if (initStatus_ == 0)
            PrintError("serve: Pelmora_Init() succeeded: serving the list's values");
    }
    auto set = std::make_shared<SampleSet>();
    set->samples.resize(list_.size());
    if (initStatus_ == 0) {
        std::lock_guard<std::mutex> lock(calls_);
        for (std::size_t i = 0; i < list_.size(); ++i)
            set->samples[i] = ReadEntry(list_[i]);
    } else {
        const std::string message = LibraryMessage();
        for (Sample &sample : set->samples) {
            sample.status = initStatus_;
            sample.failure = message;
        }
    }
    set->unixMilliseconds = UnixMilliseconds();
    set->time = UtcNow();
    set->sequence = ++sequence_;
    history_.Add(*set);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Sample &sample : set->samples)
            if (sample.status != 0)
                ++failures_[sample.status];
        latest_ = set;
    }
    if (taken_)
        taken_(set);
}

void Sampler::Start(std::function<void(const std::shared_ptr<const SampleSet> &)> taken)
{
    TryInit();
    Take();
    taken_ = std::move(taken);
    thread_ = std::thread([this] { Loop(); });
}

void Sampler::Loop()
{
    // Samples are due at the start plus whole intervals; one that passed
    // while the list was read is not taken late: the next whole one is.
    const double start = SteadyMilliseconds();
    for (std::uint64_t slot = 1;; ++slot) {
        double due = start + double(slot) * interval_;
        const double now = SteadyMilliseconds();
        if (due < now) {
            slot = static_cast<std::uint64_t>((now - start) / interval_) + 1;
            due = start + double(slot) * interval_;
        }
        const double wait = due - SteadyMilliseconds();
        if (WaitForSingleObject(stopEvent_, wait > 0 ? DWORD(std::ceil(wait)) : 0) != WAIT_TIMEOUT)
            return;
        Take();
    }
}

void Sampler::Stop()
{
    SetEvent(stopEvent_);
    if (thread_.joinable())
        thread_.join();
}

std::shared_ptr<const SampleSet> Sampler::Latest() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
}

std::map<int, unsigned long long> Sampler::Failures() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
}

}  // namespace pelmora::tool
