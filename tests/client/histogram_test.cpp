/*
 * Checks LogLinearHistogram against percentiles worked out from the full list of figures. Each row
 * of the first test fills a fresh histogram through add(), and exact_percentile() gives the
 * reference that percentile() may miss by at most one percent. The second test covers what a
 * relative bound does not pin down: small figures returned exactly, results kept within the
 * figures seen, and NaN from an empty histogram.
 */
#include "client/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// The exact nearest-rank percentile of `values`.
double exact_percentile(std::vector<int64_t> values, double percent) {
    std::sort(values.begin(), values.end());
    // For 50 percent of 5 values the rank is ceil(2.5) = 3, the third smallest. The clamp lifts
    // rank 0, which 0 percent would give, to 1; it needs at least one value.
    auto rank = static_cast<std::size_t>(std::ceil(percent / 100.0 * static_cast<double>(values.size())));
    rank = std::clamp<std::size_t>(rank, 1, values.size());
    return static_cast<double>(values[rank - 1]);
}

std::vector<int64_t> range(int64_t from, int64_t to, int64_t step) {
    std::vector<int64_t> values;
    for (int64_t v = from; v <= to; v += step) {
        values.push_back(v);
    }
    return values;
}

TEST(LogLinearHistogram, PercentilesWithinOnePercentOfTheExactOnes) {
    std::vector<int64_t> geometric;  // 1 us to about 1000 s
    // Truncation repeats the start: 1, 1.37 and 1.88 all become 1, then 2.57 becomes 2.
    for (double v = 1.0; v < 1e9; v *= 1.37) {
        geometric.push_back(static_cast<int64_t>(v));
    }
    std::vector<int64_t> clocks_apart = range(-5000, 3000, 7);  // one-way delays around a clock offset
    // Steps of 7 from -5000 pass from -2 to 5, so the zeros come from this insert alone.
    clocks_apart.insert(clocks_apart.end(), 40, 0);
    const std::vector<int64_t> extremes = {std::numeric_limits<int64_t>::min(), -1, 0, 1,
                                           std::numeric_limits<int64_t>::max()};
    const struct {
        const char *name;
        std::vector<int64_t> values;
    } rows[] = {
        {"1 to 1000", range(1, 1000, 1)},
        {"microseconds of a millisecond path", range(900, 1500, 3)},
        {"geometric", geometric},
        {"negative and positive with zeros", clocks_apart},
        {"extremes", extremes},
        {"one value", {123456}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        LogLinearHistogram histogram;
        for (int64_t v : row.values) {
            histogram.add(v);
        }
        EXPECT_EQ(histogram.count(), row.values.size());
        EXPECT_EQ(histogram.min(), *std::min_element(row.values.begin(), row.values.end()));
        EXPECT_EQ(histogram.max(), *std::max_element(row.values.begin(), row.values.end()));
        for (double percent : {1.0, 10.0, 50.0, 90.0, 99.0, 99.9, 100.0}) {
            SCOPED_TRACE(percent);
            const double exact = exact_percentile(row.values, percent);
            // The bound shrinks with the exact figure: 50 percent of the extremes is 0, which must
            // be met exactly.
            EXPECT_LE(std::fabs(histogram.percentile(percent) - exact), 0.01 * std::fabs(exact)) << exact;
        }
    }
}

TEST(LogLinearHistogram, SmallFiguresExactAndExtremesClamped) {
    LogLinearHistogram histogram;
    for (int64_t v : {3, 5, 7, 127}) {
        histogram.add(v);
    }
    // Four figures: 50 percent is rank 2, 75 percent rank 3 and 100 percent rank 4.
    EXPECT_EQ(histogram.percentile(50), 5.0);
    EXPECT_EQ(histogram.percentile(75), 7.0);
    EXPECT_EQ(histogram.percentile(100), 127.0);

    // A bucket's midpoint never lies outside the figures seen.
    LogLinearHistogram one;
    one.add(1000001);
    EXPECT_EQ(one.percentile(1), 1000001.0);
    EXPECT_EQ(one.percentile(99), 1000001.0);
    LogLinearHistogram negative;
    negative.add(-1000001);
    negative.add(-1000000);
    EXPECT_GE(negative.percentile(1), -1000001.0);
    EXPECT_LE(negative.percentile(100), -1000000.0);

    // NaN equals nothing, itself included, so only isnan can check it.
    EXPECT_TRUE(std::isnan(LogLinearHistogram().percentile(50)));
}

}  // namespace
