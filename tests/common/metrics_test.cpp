#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/metrics.h"
#include "common/timestamp.h"

namespace {

constexpr uint64_t kT = 1600000000000000ull;  // 2020-09-13 12:26:40 UTC, microseconds

// A timestamp whose get_usec is exactly `usec` (the smallest fraction that
// converts back to it).
TWAMPTimestamp ts_for_usec(uint64_t usec) {
    const uint64_t sec = usec / 1000000;
    const uint64_t micro = usec % 1000000;
    const uint64_t fraction = (micro * 4294967296ull + 999999) / 1000000;
    return {htonl(static_cast<uint32_t>(sec + 2208988800ull)), htonl(static_cast<uint32_t>(fraction))};
}

ReflectorUPacket reflection(uint64_t sent, uint64_t received, uint64_t reflected) {
    ReflectorUPacket pack;
    std::memset(&pack, 0, sizeof pack);
    pack.seq_number = htonl(3);
    pack.sender_seq_number = htonl(4);
    pack.sender_time = ts_for_usec(sent);
    pack.receive_time = ts_for_usec(received);
    pack.time = ts_for_usec(reflected);
    pack.sender_ttl = 255;
    pack.sender_tos = 0xB9;
    return pack;
}

class MetricsTest : public testing::Test {
protected:
    void SetUp() override { verbose = 1; }
    void TearDown() override { verbose = 0; }

    std::string client_line(const ReflectorUPacket &pack, uint64_t answered, Mode mode, uint64_t *rtt) {
        TWAMPTimestamp recv = ts_for_usec(answered);
        testing::internal::CaptureStderr();
        *rtt = print_metrics(30000, 20000, 0, 64, 0xB8, &recv, &pack, mode);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(MetricsTest, ClientLineForTheWorkedExample) {
    const ReflectorUPacket pack = reflection(kT, kT + 1500, kT + 1700);
    uint64_t rtt = 0;
    EXPECT_EQ(client_line(pack, kT + 3000, kModeUnauthenticated, &rtt),
              "1600000000000\t,   4\t,   3\t, 30000\t, 20000\t,   Y\t, 255\t, 64\t, 0\t,   -\t, 184\t, "
              "2.800\t, 0.200\t, 1.500\t, 1.300\n");
    EXPECT_EQ(rtt, 3000u);

    EXPECT_EQ(client_line(pack, kT + 3000, static_cast<Mode>(kModeUnauthenticated | kModeDSCPECN), &rtt),
              "1600000000000\t,   4\t,   3\t, 30000\t, 20000\t,   Y\t, 255\t, 64\t, 0\t, 185\t, 184\t, "
              "2.800\t, 0.200\t, 1.500\t, 1.300\n");
}

TEST_F(MetricsTest, NegativeOneWayDelaysTurnSyncToN) {
    uint64_t rtt = 0;
    // Reflector clock 2 ms behind: FWD negative.
    const std::string fw = client_line(reflection(kT, kT - 2000, kT - 1800), kT + 3000, kModeUnauthenticated, &rtt);
    EXPECT_NE(fw.find(",   N\t,"), std::string::npos) << fw;
    EXPECT_NE(fw.find("\t, -2.000\t, 4.800\n"), std::string::npos) << fw;
    // Reflector clock ahead: SWD negative.
    const std::string sw = client_line(reflection(kT, kT + 5000, kT + 5200), kT + 3000, kModeUnauthenticated, &rtt);
    EXPECT_NE(sw.find(",   N\t,"), std::string::npos) << sw;
    EXPECT_NE(sw.find("\t, 5.000\t, -2.200\n"), std::string::npos) << sw;
}

TEST_F(MetricsTest, QuietAndWrappedRoundTrip) {
    verbose = 0;
    uint64_t rtt = 0;
    EXPECT_EQ(client_line(reflection(kT, kT + 1500, kT + 1700), kT + 3000, kModeUnauthenticated, &rtt), "");
    EXPECT_EQ(rtt, 3000u);
    EXPECT_EQ(client_line(reflection(kT + 10, kT, kT), kT, kModeUnauthenticated, &rtt), "");
    EXPECT_EQ(rtt, ~uint64_t{0} - 9);
}

TEST_F(MetricsTest, ServerLineAddsArrivingEcn) {
    char addr[] = "127.0.0.1";
    const ReflectorUPacket pack = reflection(kT, kT + 1500, kT + 1700);
    struct Case {
        uint8_t fw_tos;
        const char *tos_columns;
    } cases[] = {{3, "186\t, 3"}, {2, "186\t, 2"}, {1, "185\t, 1"}, {0, "184\t, 0"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fw_tos));
        testing::internal::CaptureStderr();
        print_metrics_server(addr, 30000, 20000, 184, c.fw_tos, &pack, verbose != 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("127.0.0.1\t,1600000000000\t,   4\t, 3\t, 30000\t, 20000\t,  Y\t, 255\t, ") +
                      c.tos_columns + "\t, 0.200\t, 1.500\n");
    }
    verbose = 0;
    testing::internal::CaptureStderr();
    print_metrics_server(addr, 30000, 20000, 184, 3, &pack, verbose != 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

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
