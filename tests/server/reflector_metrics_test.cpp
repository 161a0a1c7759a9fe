// The reflector's per-packet metric line.
#include <gtest/gtest.h>

#include <string>

#include "server/reflector_metrics.h"
#include "tests/common/worked_reflection.h"

namespace {

using worked_reflection::kT;
using worked_reflection::reflection;

TEST(ReflectorMetrics, LineAddsArrivingEcnAndNeedsVerbose) {
    char addr[] = "127.0.0.1";
    const ReflectorUPacket pack = reflection(kT, kT + 1500, kT + 1700);
    // The low two bits are joined to the 184 given: 1 makes 185, and both 2 and 3 make 186. The
    // arriving value itself follows in the next column.
    struct Case {
        uint8_t fw_tos;
        const char *tos_columns;
    } cases[] = {{3, "186\t, 3"}, {2, "186\t, 2"}, {1, "185\t, 1"}, {0, "184\t, 0"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fw_tos));
        testing::internal::CaptureStderr();
        // The last columns come from the times above: 1700 - 1500 is 0.200, and 1500 is 1.500.
        print_metrics_server(addr, 30000, 20000, 184, c.fw_tos, &pack, true);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("127.0.0.1\t,1600000000000\t,   4\t, 3\t, 30000\t, 20000\t,  Y\t, 255\t, ") +
                      c.tos_columns + "\t, 0.200\t, 1.500\n");
    }
    testing::internal::CaptureStderr();
    // Same packet with the verbose flag off: nothing may be written.
    print_metrics_server(addr, 30000, 20000, 184, 3, &pack, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
