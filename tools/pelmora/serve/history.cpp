#include "serve/history.h"

#include <algorithm>
#include <cmath>
#include <limits>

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
    open_.reset();
}

void History::Add(const SampleSet &set)
{
    auto values = std::make_shared<std::vector<double>>(entries_);
    for (std::size_t i = 0; i < entries_ && i < set.samples.size(); ++i)
        (*values)[i] = PlotValue(set.samples[i]);
    const double second = std::floor(set.unixMilliseconds / 1000.0) * 1000.0;

    std::lock_guard<std::mutex> lock(mutex_);
    if (open_ && open_->start != second)
        CloseSecond();
    if (!open_) {
        open_ = std::make_shared<Second>();
        open_->start = second;
        open_->min.assign(entries_, kGap);
        open_->max.assign(entries_, kGap);
        open_->last.assign(entries_, kGap);
    }
    Second &open = *open_;
    for (std::size_t i = 0; i < entries_; ++i) {
        const double v = (*values)[i];
        open.last[i] = v;
        if (std::isnan(v))
            continue;
        if (std::isnan(open.min[i]) || v < open.min[i])
            open.min[i] = v;
        if (std::isnan(open.max[i]) || v > open.max[i])
            open.max[i] = v;
    }
    times_.push_back(set.unixMilliseconds);
    samples_.push_back(std::move(values));
    while (samples_.size() > fullRateCapacity_) {
        samples_.pop_front();
        times_.pop_front();
    }
}

History::Snapshot History::Take(double seconds) const
{
    Snapshot snapshot;
    std::lock_guard<std::mutex> lock(mutex_);
    if (seconds <= kFullRateSeconds) {
        std::size_t first = times_.size();
        if (!times_.empty()) {
            const double from = times_.back() - seconds * 1000.0;
            while (first > 0 && times_[first - 1] >= from)
                --first;
        }
        snapshot.times.assign(times_.begin() + std::ptrdiff_t(first), times_.end());
        snapshot.samples.assign(samples_.begin() + std::ptrdiff_t(first), samples_.end());
        return snapshot;
    }
    snapshot.perSecond = true;
    std::size_t first = seconds_.size();
    if (!seconds_.empty()) {
        const double newest = seconds_.back()->start;
        while (first > 0 && seconds_[first - 1]->start > newest - seconds * 1000.0)
            --first;
    }
    snapshot.seconds.assign(seconds_.begin() + std::ptrdiff_t(first), seconds_.end());
    for (const auto &closed : snapshot.seconds)
        snapshot.times.push_back(closed->start);
    return snapshot;
}

HistoryText::HistoryText(History::Snapshot snapshot, std::vector<std::string> labels,
                         std::vector<std::size_t> which)
    : snapshot_(std::move(snapshot)), labels_(std::move(labels)), which_(std::move(which)),
      writer_(buffer_)
{
}

namespace {

struct Group {
    const char *name;
    std::vector<double> History::Second::*member;
};
const Group kSampleGroups[] = {{"values", nullptr}};
const Group kSecondGroups[] = {{"last", &History::Second::last},
                               {"min", &History::Second::min},
                               {"max", &History::Second::max}};

}  // namespace

bool HistoryText::Step()
{
    const bool perSecond = snapshot_.perSecond;
    const std::size_t points = snapshot_.times.size();
    const Group *groups = perSecond ? kSecondGroups : kSampleGroups;
    const std::size_t groupCount = perSecond ? 3 : 1;
    switch (part_) {
    case 0:
        writer_.StartObject();
        writer_.Key("step");
        writer_.String(perSecond ? "second" : "sample");
        writer_.Key("labels");
        writer_.StartArray();
        for (const std::string &label : labels_)
            WriteString(writer_, label);
        writer_.EndArray();
        writer_.Key("t");
        writer_.StartArray();
        part_ = 1;
        point_ = 0;
        return true;
    case 1:
        if (point_ < points) {
            WriteNumber(writer_, snapshot_.times[point_++]);
            return true;
        }
        writer_.EndArray();
        part_ = 2;
        series_ = 0;  // here: the group
        return true;
    case 2:
        if (series_ >= groupCount) {
            writer_.EndObject();
            buffer_.Put('\n');
            part_ = 4;
            return true;
        }
        writer_.Key(groups[series_].name);
        writer_.StartArray();
        part_ = 3;
        group_ = series_;
        series_ = 0;
        point_ = 0;
        return true;
    case 3: {
        if (series_ >= which_.size()) {
            writer_.EndArray();
            part_ = 2;
            series_ = group_ + 1;
            return true;
        }
        if (point_ == 0)
            writer_.StartArray();
        if (point_ < points) {
            const std::size_t entry = which_[series_];
            const double value = perSecond ? (snapshot_.seconds[point_].get()->*groups[group_].member)[entry]
                                           : (*snapshot_.samples[point_])[entry];
            WriteNumber(writer_, value);
            ++point_;
        }
        if (point_ >= points) {
            writer_.EndArray();
            ++series_;
            point_ = 0;
        }
        return true;
    }
    default:
        return false;
    }
}

std::string HistoryText::Next(std::size_t size)
{
    buffer_.Clear();
    while (buffer_.GetSize() < size && Step()) {
    }
    return std::string(buffer_.GetString(), buffer_.GetSize());
}

}  // namespace pelmora::tool
