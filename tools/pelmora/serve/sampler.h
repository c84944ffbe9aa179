// serve's sampler: one thread that reads the whole watch list every
// interval, keeps the latest samples and the recent past, and hands each
// sample to whoever streams it. Requests for the list's values take its
// samples rather than reading the list themselves.
//
// It also owns the library session: when Pelmora_Init fails (the rig's
// run-time not installed or not started yet), the samples carry that status
// and Init is tried again every second, so that a server started before the
// run-time serves as soon as the run-time is there.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "serve/history.h"
#include "sampling.h"
#include "watch_list.h"

namespace pelmora::tool {

class Sampler {
public:
    // 'calls' is held for every library call, the sampler's and others'.
    Sampler(const std::vector<WatchEntry> &list, double intervalMilliseconds, std::mutex &calls);
    ~Sampler();

    // Tries Init and takes the first sample on the calling thread, then
    // samples on a thread of its own, calling 'taken' with each sample there.
    void Start(std::function<void(const std::shared_ptr<const SampleSet> &)> taken);
    void Stop();

    std::shared_ptr<const SampleSet> Latest() const;
    const History &Past() const { return history_; }
    // 0 once Init has succeeded, else Init's status.
    int LibraryStatus() const { return initStatus_; }
    std::string LibraryMessage() const;
    // Failed samples of the list so far, by the library's status.
    std::map<int, unsigned long long> Failures() const;

private:
    void TryInit();
    void Take();
    void Loop();

    const std::vector<WatchEntry> &list_;
    double interval_;
    std::mutex &calls_;
    History history_;
    std::function<void(const std::shared_ptr<const SampleSet> &)> taken_;

    mutable std::mutex mutex_;  // latest_, failures_, initMessage_
    std::shared_ptr<const SampleSet> latest_;
    std::map<int, unsigned long long> failures_;
    std::string initMessage_;
    std::atomic<int> initStatus_{-1};
    std::optional<LibrarySession> session_;
    double nextInit_ = 0;
    std::uint64_t sequence_ = 0;

    void *stopEvent_ = nullptr;  // a Windows event
    std::thread thread_;
};

}  // namespace pelmora::tool
