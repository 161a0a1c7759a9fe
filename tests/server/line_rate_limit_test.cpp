// The log's rate caps on a test clock.
#include <gtest/gtest.h>

#include <chrono>

#include "server/line_rate_limit.h"

namespace {

using std::chrono::milliseconds;
const std::chrono::steady_clock::time_point kStart{};

TEST(LineRateLimit, CapsEachSecondAndSumsUpTheRest) {
    LineRateLimit limit(10);
    int written = 0;
    for (int i = 0; i < 25; ++i) {
        written += limit.admit(kStart + milliseconds(i)) ? 1 : 0;
    }
    EXPECT_EQ(written, 10);
    EXPECT_EQ(limit.take_held_back(kStart + milliseconds(500)), 0u);  // the window is still open
    EXPECT_EQ(limit.take_held_back(kStart + milliseconds(1000)), 15u);
    EXPECT_EQ(limit.take_held_back(kStart + milliseconds(1001)), 0u);  // summed up once
    EXPECT_TRUE(limit.admit(kStart + milliseconds(1000)));  // a new window
    for (int i = 0; i < 12; ++i) {
        limit.admit(kStart + milliseconds(1100));
    }
    EXPECT_EQ(limit.take_all_held_back(), 3u);  // at the stop, whatever the window
}

TEST(CountReport, AtMostOnceASecondWhileItGrows) {
    CountReport evictions;
    uint64_t n = 0;
    EXPECT_FALSE(evictions.due(kStart, &n));
    evictions.add(3);
    ASSERT_TRUE(evictions.due(kStart, &n));
    EXPECT_EQ(n, 3u);
    evictions.add(5);
    EXPECT_FALSE(evictions.due(kStart + milliseconds(999), &n));
    ASSERT_TRUE(evictions.due(kStart + milliseconds(1000), &n));
    EXPECT_EQ(n, 5u);
    EXPECT_FALSE(evictions.due(kStart + milliseconds(5000), &n));  // no growth, no line
    EXPECT_EQ(evictions.total(), 8u);
}

}  // namespace
