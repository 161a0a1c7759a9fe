/*
 * Checks the text printed for round-trip times added one by one with their packet numbers. Jitter
 * is the absolute difference between neighbouring samples, so it needs two of them where latency
 * needs one. The debug lines are checked only on objects constructed with true; with false,
 * samples() stays empty.
 */
#include "client/statistics.h"

#include <gtest/gtest.h>

namespace {

TEST(Statistics, KnownRoundTrips) {
    RoundTripStatistics stats(true);
    stats.add(0, 10.0);
    stats.add(1, 12.0);
    stats.add(2, 9.0);
    EXPECT_EQ(latency_line(stats), "latency min/avr/max   9.00  10.33  12.00\n");
    EXPECT_EQ(jitter_line(stats), "jitter  min/avr/max   2.00   2.50   3.00\n");
    // The last column is the jitter to the next sample, |12 - 10| = 2 for packet 0; the final
    // packet has no successor, and its 0.00 does not enter the jitter minimum.
    EXPECT_EQ(debug_metrics_lines(stats), "0\t10.00\t2.00\n1\t12.00\t3.00\n2\t9.00\t0.00\n");
}

TEST(Statistics, LostPacketsAreLeftOutNotCountedAsZero) {
    RoundTripStatistics stats(true);
    stats.add(0, 10.0);  // packet 1 lost
    stats.add(2, 14.0);
    stats.add(4, 13.0);  // packet 3 lost
    EXPECT_EQ(latency_line(stats), "latency min/avr/max  10.00  12.33  14.00\n");
    // Differences span the gaps undivided: |14 - 10| = 4 and |13 - 14| = 1, mean 2.50.
    EXPECT_EQ(jitter_line(stats), "jitter  min/avr/max   1.00   2.50   4.00\n");
    EXPECT_EQ(debug_metrics_lines(stats), "0\t10.00\t4.00\n2\t14.00\t1.00\n4\t13.00\t0.00\n");
}

TEST(Statistics, FiguresWithoutSamplesPrintADash) {
    RoundTripStatistics none(true);
    EXPECT_EQ(latency_line(none), "latency min/avr/max      -      -      -\n");
    EXPECT_EQ(jitter_line(none), "jitter  min/avr/max      -      -      -\n");
    EXPECT_EQ(debug_metrics_lines(none), "");

    RoundTripStatistics one(false);
    one.add(0, 0.25);
    EXPECT_EQ(latency_line(one), "latency min/avr/max   0.25   0.25   0.25\n");
    EXPECT_EQ(jitter_line(one), "jitter  min/avr/max      -      -      -\n");
}

TEST(Statistics, LargeAndManySamplesWithoutKeepingThem) {
    RoundTripStatistics stats(false);
    for (uint32_t j = 0; j < 1000; ++j) {
        stats.add(j, j % 2 == 0 ? 200000.0 : 200001.0);  // beyond any fixed start value
    }
    // Figures wider than the six-character column lengthen the line and are not cut.
    EXPECT_EQ(latency_line(stats), "latency min/avr/max 200000.00 200000.50 200001.00\n");
    EXPECT_EQ(jitter_line(stats), "jitter  min/avr/max   1.00   1.00   1.00\n");
    EXPECT_TRUE(stats.samples().empty());
}

}  // namespace
