// How late record's samples begin after their slots, kept in a fixed
// number of counts however long the run: to the microsecond below 1 ms,
// and to 1% of the value above it, with the maximum exact.
#pragma once

#include <cstdint>
#include <vector>

namespace pelmora::tool {

class LatenessHistogram {
public:
    LatenessHistogram();
    void Add(double milliseconds);
    std::uint64_t Count() const { return count_; }
    double Max() const { return max_; }
    // The smallest lateness that at least the share p (0..1] of the samples
    // stay within, as the upper end of its count's range (never past the
    // maximum); 0 with no samples.
    double Percentile(double p) const;

    // The counts: 1000 of 1 us up to 1 ms, then ranges 1% wide up to past
    // an hour; later values count in the last.
    static constexpr std::size_t kFine = 1000;
    static constexpr double kStep = 1.01;

private:
    static std::size_t Index(double microseconds);
    static double UpperMicroseconds(std::size_t index);

    std::vector<std::uint64_t> counts_;
    std::uint64_t count_ = 0;
    double max_ = 0;
};

}  // namespace pelmora::tool
