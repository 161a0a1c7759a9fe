/*
 * Counts signed figures in fixed arrays, one for each sign, so adding a figure takes constant time
 * and memory does not grow with the session. bucket_of and bounds_of are inverses and must be
 * changed together: add uses the first to place a figure, percentile the second to turn a bucket
 * back into a value.
 */
#include "client/histogram.h"

#include <bit>
#include <cmath>
#include <limits>

int LogLinearHistogram::bucket_of(uint64_t magnitude) {
    if (magnitude < kExactBuckets) {
        return static_cast<int>(magnitude);
    }
    const int octave = std::bit_width(magnitude) - 1;  // 7 to 63
    // Drops the leading bit and keeps the next six. For 1000 the octave is 9, 1000 >> 3 is 125 and
    // its low six bits are 61, so the bucket is 128 + 2 * 64 + 61 = 317.
    const auto sub = static_cast<int>((magnitude >> (octave - kSubBits)) & ((1u << kSubBits) - 1));
    return kExactBuckets + (octave - kFirstOctave) * (1 << kSubBits) + sub;
}

LogLinearHistogram::Bounds LogLinearHistogram::bounds_of(int bucket) {
    if (bucket < kExactBuckets) {
        return {static_cast<uint64_t>(bucket), static_cast<uint64_t>(bucket)};
    }
    const int octave = kFirstOctave + (bucket - kExactBuckets) / (1 << kSubBits);
    const auto sub = static_cast<uint64_t>((bucket - kExactBuckets) % (1 << kSubBits));
    const int shift = octave - kSubBits;
    // Puts the leading bit back: bucket 317 gives octave 9, sub 61 and shift 3, so low is 125 << 3
    // = 1000 and high is 1007.
    const uint64_t low = ((uint64_t{1} << kSubBits) + sub) << shift;
    return {low, low + ((uint64_t{1} << shift) - 1)};
}

void LogLinearHistogram::add(int64_t value) {
    // The test on count_ lets the first figure replace the initial zeros, which would otherwise
    // pass for real extremes.
    if (count_ == 0 || value < min_) {
        min_ = value;
    }
    if (count_ == 0 || value > max_) {
        max_ = value;
    }
    ++count_;
    if (value == 0) {
        ++zero_;
    } else if (value > 0) {
        ++positive_[static_cast<std::size_t>(bucket_of(static_cast<uint64_t>(value)))];
    } else {
        // The magnitude of INT64_MIN is 2^63, which uint64_t holds.
        ++negative_[static_cast<std::size_t>(bucket_of(uint64_t{0} - static_cast<uint64_t>(value)))];
    }
}

double LogLinearHistogram::percentile(double percent) const {
    if (count_ == 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    auto rank = static_cast<uint64_t>(std::ceil(percent / 100.0 * static_cast<double>(count_)));
    // Keeps the rank within 1 to count_ in spite of rounding; p99 of 10 figures has rank ceil(9.9)
    // = 10.
    rank = rank < 1 ? 1 : (rank > count_ ? count_ : rank);

    auto clamped = [this](double value) {
        return std::fmin(std::fmax(value, static_cast<double>(min_)), static_cast<double>(max_));
    };
    auto midpoint = [](const Bounds &b) {
        return static_cast<double>(b.low) + static_cast<double>(b.high - b.low) / 2.0;
    };
    uint64_t seen = 0;
    // Ascending order: the most negative figures first, then zero, then the rest.
    for (int bucket = kBuckets - 1; bucket >= 1; --bucket) {
        seen += negative_[static_cast<std::size_t>(bucket)];
        if (seen >= rank) {
            return clamped(-midpoint(bounds_of(bucket)));
        }
    }
    seen += zero_;
    if (seen >= rank) {
        return clamped(0.0);
    }
    for (int bucket = 1; bucket < kBuckets; ++bucket) {
        seen += positive_[static_cast<std::size_t>(bucket)];
        if (seen >= rank) {
            return clamped(midpoint(bounds_of(bucket)));
        }
    }
    return static_cast<double>(max_);
}
