#include "serve/timing.h"

#include <algorithm>
#include <cmath>

namespace pelmora::tool {

namespace {

// Ranges of 1% from 1 ms to past an hour: 1.01^1520 ms is over 3.7e6 ms.
constexpr std::size_t kCoarse = 1520;

}  // namespace

LatenessHistogram::LatenessHistogram() : counts_(kFine + kCoarse, 0) {}

std::size_t LatenessHistogram::Index(double microseconds)
{
    if (!(microseconds > 0))
        return 0;
    if (microseconds < double(kFine))
        return static_cast<std::size_t>(microseconds);
    const double steps = std::log(microseconds / double(kFine)) / std::log(kStep);
    return std::min(kFine + static_cast<std::size_t>(steps), kFine + kCoarse - 1);
}

double LatenessHistogram::UpperMicroseconds(std::size_t index)
{
    if (index < kFine)
        return double(index + 1);
    return double(kFine) * std::pow(kStep, double(index - kFine + 1));
}

void LatenessHistogram::Add(double milliseconds)
{
    ++counts_[Index(milliseconds * 1000.0)];
    ++count_;
    max_ = std::max(max_, milliseconds);
}

double LatenessHistogram::Percentile(double p) const
{
    if (count_ == 0)
        return 0;
    const auto wanted = static_cast<std::uint64_t>(std::ceil(p * double(count_)));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        seen += counts_[i];
        // The last count has no upper end: the maximum is as close as any.
        if (seen >= std::max<std::uint64_t>(wanted, 1))
            return i + 1 == counts_.size() ? max_ : std::min(UpperMicroseconds(i) / 1000.0, max_);
    }
    return max_;
}

}  // namespace pelmora::tool
