// A fixed-size histogram of signed 64-bit figures (delays in microseconds)
// for percentiles with a relative error below 1 %: an exact bucket for each
// magnitude below 128, then 64 linear buckets per power of two, mirrored for
// negative figures, and a bucket of its own for zero. One-way delays are
// negative whenever the two clocks disagree, so both signs are kept.
#pragma once

#include <array>
#include <cstdint>

class LogLinearHistogram {
public:
    void add(int64_t value);

    uint64_t count() const { return count_; }
    // The exact extremes; 0 without figures.
    int64_t min() const { return min_; }
    int64_t max() const { return max_; }

    // The nearest-rank percentile `percent` (0 < percent <= 100): the midpoint
    // of the bucket that holds the figure of rank ceil(percent / 100 * count),
    // clamped to the exact min and max. A quiet NaN without figures.
    double percentile(double percent) const;

private:
    static constexpr int kExactBuckets = 128;  // magnitudes 0 to 127 have a bucket each
    static constexpr int kSubBits = 6;         // 64 buckets per power of two above
    static constexpr int kFirstOctave = 7;     // 2^7 = kExactBuckets
    static constexpr int kBuckets = kExactBuckets + (64 - kFirstOctave) * (1 << kSubBits);

    struct Bounds {
        uint64_t low;
        uint64_t high;  // inclusive
    };
    static int bucket_of(uint64_t magnitude);
    static Bounds bounds_of(int bucket);

    // Counts fit 32 bits: a session has fewer than 2^32 packets.
    std::array<uint32_t, kBuckets> positive_{};
    std::array<uint32_t, kBuckets> negative_{};
    uint64_t zero_ = 0;
    uint64_t count_ = 0;
    int64_t min_ = 0;
    int64_t max_ = 0;
};
