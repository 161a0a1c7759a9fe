// The status line's text: counts, loss, round trips and the time left, in
// the units a person reads at a glance.
#include "client/status_line.h"

#include <gtest/gtest.h>

namespace {

TEST(ClientStatusLine, Texts) {
    const struct {
        StatusFigures figures;
        const char *text;
    } rows[] = {
        {{0, 1234, 10000, 12, 0.123, 0.12, 83.2}, "session 0: 1234/10000 packets, 12 lost (0.97%), rtt last 0.123 ms "
                                                 "mean 0.120 ms, 1 min 24 s left"},
        {{2, 10, 100, 10, -1.0, -1.0, 5000}, "session 2: 10/100 packets, 10 lost (100.00%), 1 h 23 min left"},
        {{1, 0, 5, 0, -1.0, -1.0, 0}, "session 1: 0/5 packets, 0 lost (0.00%), 0 s left"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(status_text(row.figures), row.text);
    }
}

}  // namespace
