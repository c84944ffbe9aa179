#include "sampler.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "output.h"

namespace pelmora::tool {

namespace {

constexpr double kGap = std::numeric_limits<double>::quiet_NaN();

double PlotValue(const Sample &sample)
{
    if (sample.status != 0)
        return kGap;
    const Value &value = sample.value;
    const double number = value.type == ValueType::Float    ? double(value.single)
                          : value.type == ValueType::Double ? value.real
                                                            : double(value.integer);
    return std::isfinite(number) ? number : kGap;
}

double UnixMilliseconds()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const unsigned long long ticks =
        (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return double(ticks - 116444736000000000ULL) / 10000.0;  // from 1601 to 1970, in 100 ns
}

// Shortest text that reads back as the same double; null for a gap.
void AppendNumber(std::string &out, double value)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[32];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value)
            break;
    }
    out += text;
}

}  // namespace

History::History(std::size_t entries, double intervalMilliseconds)
    : entries_(entries)
{
    const double perMinute = std::ceil(kFullRateSeconds * 1000.0 / intervalMilliseconds) + 1;
    const std::size_t byValues = std::max<std::size_t>(1, kMaxFullRateValues / std::max<std::size_t>(1, entries));
    fullRateCapacity_ = std::min<std::size_t>(static_cast<std::size_t>(perMinute), byValues);
}

void History::CloseSecond()
{
    seconds_.push_back(std::move(open_));
    while (seconds_.size() > std::size_t(kSecondsKept))
        seconds_.pop_front();
    open_ = Second();
    haveOpen_ = false;
}

void History::Add(const SampleSet &set)
{
    std::vector<double> values(entries_);
    for (std::size_t i = 0; i < entries_ && i < set.samples.size(); ++i)
        values[i] = PlotValue(set.samples[i]);
    const double second = std::floor(set.unixMilliseconds / 1000.0) * 1000.0;

    std::lock_guard<std::mutex> lock(mutex_);
    if (haveOpen_ && open_.start != second)
        CloseSecond();
    if (!haveOpen_) {
        open_.start = second;
        open_.min.assign(entries_, kGap);
        open_.max.assign(entries_, kGap);
        open_.last.assign(entries_, kGap);
        haveOpen_ = true;
    }
    for (std::size_t i = 0; i < entries_; ++i) {
        const double v = values[i];
        open_.last[i] = v;
        if (std::isnan(v))
            continue;
        if (std::isnan(open_.min[i]) || v < open_.min[i])
            open_.min[i] = v;
        if (std::isnan(open_.max[i]) || v > open_.max[i])
            open_.max[i] = v;
    }
    times_.push_back(set.unixMilliseconds);
    samples_.push_back(std::move(values));
    while (samples_.size() > fullRateCapacity_) {
        samples_.pop_front();
        times_.pop_front();
    }
}

std::string History::Json(const std::vector<WatchEntry> &list, double seconds,
                          const std::vector<std::size_t> &which) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    auto labels = [&] {
        out += "\"labels\":[";
        for (std::size_t k = 0; k < which.size(); ++k)
            out += (k ? ",\"" : "\"") + list[which[k]].label + "\"";  // labels need no escapes
        out += "]";
    };
    if (seconds <= kFullRateSeconds) {
        const double from = times_.empty() ? 0 : times_.back() - seconds * 1000.0;
        std::size_t first = 0;
        while (first < times_.size() && times_[first] < from)
            ++first;
        out = "{\"step\":\"sample\",";
        labels();
        out += ",\"t\":[";
        for (std::size_t k = first; k < times_.size(); ++k) {
            if (k > first)
                out += ",";
            AppendNumber(out, times_[k]);
        }
        out += "],\"values\":[";
        for (std::size_t w = 0; w < which.size(); ++w) {
            out += w ? ",[" : "[";
            for (std::size_t k = first; k < samples_.size(); ++k) {
                if (k > first)
                    out += ",";
                AppendNumber(out, samples_[k][which[w]]);
            }
            out += "]";
        }
        return out + "]}\n";
    }
    const double newest = seconds_.empty() ? 0 : seconds_.back().start;
    std::size_t first = 0;
    while (first < seconds_.size() && seconds_[first].start <= newest - seconds * 1000.0)
        ++first;
    out = "{\"step\":\"second\",";
    labels();
    out += ",\"t\":[";
    for (std::size_t k = first; k < seconds_.size(); ++k) {
        if (k > first)
            out += ",";
        AppendNumber(out, seconds_[k].start);
    }
    out += "]";
    const std::pair<const char *, std::vector<double> Second::*> parts[] = {
        {"last", &Second::last}, {"min", &Second::min}, {"max", &Second::max}};
    for (const auto &[name, member] : parts) {
        out += std::string(",\"") + name + "\":[";
        for (std::size_t w = 0; w < which.size(); ++w) {
            out += w ? ",[" : "[";
            for (std::size_t k = first; k < seconds_.size(); ++k) {
                if (k > first)
                    out += ",";
                AppendNumber(out, (seconds_[k].*member)[which[w]]);
            }
            out += "]";
        }
        out += "]";
    }
    return out + "}\n";
}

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
