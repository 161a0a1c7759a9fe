/*
 * Pins the loss percentage through its printed text, where 1 of 3 gives 33.33 and a total of zero
 * gives nan even with 3 lost, as nan never compares equal.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/metrics.h"
#include "common/timestamp.h"

namespace {

TEST(LossRatio, SinglePrecisionAndNanWithoutPackets) {
    struct Case {
        uint32_t lost;
        uint32_t total;
        const char *text;
    } cases[] = {{0, 0, "nan"}, {3, 0, "nan"}, {0, 10, "0.00"}, {1, 5, "20.00"}, {1, 3, "33.33"}, {5, 5, "100.00"}};
    for (const auto &c : cases) {
        char text[32];
        std::snprintf(text, sizeof text, "%3.2f", loss_ratio(c.lost, c.total));
        EXPECT_STREQ(text, c.text) << c.lost << "/" << c.total;
    }
}

}  // namespace
