// The recent past of every entry of serve's list: each sample of the last
// minute (or of as many of the last samples as 4,000,000 values hold, for a
// long list at a short interval), and for the last hour the minimum, the
// maximum and the last value of each second. A failed read, a NaN or an
// infinity is a gap.
//
// The sampler adds to it every interval and must never wait for a client:
// each sample's values and each closed second are kept as immutable blocks,
// so that an answer takes a snapshot (a copy of the pointers to the blocks
// in its window) under the lock and writes its text from the snapshot, in
// pieces, with the lock long released.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "serve/json.h"
#include "serve/sampling.h"

namespace pelmora::tool {

// One reading of the whole list.
struct SampleSet {
    std::uint64_t sequence = 0;  // 1, 2, ... in the order taken
    double unixMilliseconds = 0;
    std::string time;  // UtcNow()
    std::vector<Sample> samples;  // in the list's order
};

class History {
public:
    // One second's aggregates of every entry.
    struct Second {
        double start = 0;  // unix ms of the second's start
        std::vector<double> min, max, last;
    };
    // What an answer writes from: the samples, or the closed seconds, of
    // its window.
    struct Snapshot {
        bool perSecond = false;
        std::vector<double> times;
        std::vector<std::shared_ptr<const std::vector<double>>> samples;
        std::vector<std::shared_ptr<const Second>> seconds;
    };

    History(std::size_t entries, double intervalMilliseconds);
    void Add(const SampleSet &set);
    // The last 'seconds': each sample when the window is a minute or less,
    // else each closed second.
    Snapshot Take(double seconds) const;

    static constexpr double kFullRateSeconds = 60;
    static constexpr double kSecondsKept = 3600;
    static constexpr std::size_t kMaxFullRateValues = 4000000;

private:
    void CloseSecond();

    mutable std::mutex mutex_;
    std::size_t entries_;
    std::size_t fullRateCapacity_;
    std::deque<double> times_;  // each sample's unix ms
    std::deque<std::shared_ptr<const std::vector<double>>> samples_;
    std::deque<std::shared_ptr<const Second>> seconds_;
    std::shared_ptr<Second> open_;  // the second still coming
};

// A history answer's JSON, written a piece at a time:
// {"step":"sample","labels":[...],"t":[...],"values":[[...],...]} or
// {"step":"second","labels":[...],"t":[...],"last":[[...]],"min":[[...]],"max":[[...]]}.
class HistoryText {
public:
    HistoryText(History::Snapshot snapshot, std::vector<std::string> labels,
                std::vector<std::size_t> which);
    // The next piece, of about 'size' bytes; empty once all is written.
    std::string Next(std::size_t size);

private:
    bool Step();  // writes one value or bracket; false at the end

    History::Snapshot snapshot_;
    std::vector<std::string> labels_;
    std::vector<std::size_t> which_;
    rapidjson::StringBuffer buffer_;
    JsonWriter writer_;
    // Where the writing is: the part (labels, times, then each series), the
    // series and the point within it.
    int part_ = 0;
    std::size_t series_ = 0, point_ = 0, group_ = 0;
    bool done_ = false;
};

}  // namespace pelmora::tool
