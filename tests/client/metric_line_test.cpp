/*
 * Compares the stderr line that print_metrics writes for one reflection, and the round trip it
 * returns, with values worked out by hand. The fixture turns an answer time in microseconds into a
 * receive timestamp, captures stderr around the single call and returns the text, with the round
 * trip going out through a pointer. The tests vary the reflector's times, the mode and the verbose
 * flag.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "client/metric_line.h"
#include "common/timestamp.h"
#include "tests/common/worked_reflection.h"

namespace {

using worked_reflection::kT;
using worked_reflection::reflection;
using worked_reflection::ts_for_usec;

class ClientLineTest : public testing::Test {
protected:
    std::string client_line(const ReflectorUPacket &pack, uint64_t answered, Mode mode, uint64_t *rtt,
                            bool verbose = true) {
        TWAMPTimestamp recv = ts_for_usec(answered);
        testing::internal::CaptureStderr();
        *rtt = print_metrics(30000, 20000, 0, 64, 0xB8, &recv, &pack, mode, verbose);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(ClientLineTest, ClientLineForTheWorkedExample) {
    // The round trip of 3000 us less the 200 us held gives 2.800 ms; forward is 1500 us and return
    // 3000 - 1700 = 1300 us.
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

TEST_F(ClientLineTest, NegativeOneWayDelaysTurnSyncToN) {
    uint64_t rtt = 0;
    // Reflector clock 2 ms behind: FWD negative.
    const std::string fw = client_line(reflection(kT, kT - 2000, kT - 1800), kT + 3000, kModeUnauthenticated, &rtt);
    EXPECT_NE(fw.find(",   N\t,"), std::string::npos) << fw;
    // Forward is -2000 us and return 3000 + 1800 = 4800 us, so the two still add up to the 2.800
    // ms spent on the network.
    EXPECT_NE(fw.find("\t, -2.000\t, 4.800\n"), std::string::npos) << fw;
    // Reflector clock ahead: SWD negative.
    const std::string sw = client_line(reflection(kT, kT + 5000, kT + 5200), kT + 3000, kModeUnauthenticated, &rtt);
    EXPECT_NE(sw.find(",   N\t,"), std::string::npos) << sw;
    EXPECT_NE(sw.find("\t, 5.000\t, -2.200\n"), std::string::npos) << sw;
}

TEST_F(ClientLineTest, QuietAndWrappedRoundTrip) {
    uint64_t rtt = 0;
    EXPECT_EQ(client_line(reflection(kT, kT + 1500, kT + 1700), kT + 3000, kModeUnauthenticated, &rtt, false), "");
    EXPECT_EQ(rtt, 3000u);
    // The answer comes 10 us before the send time, so the unsigned difference wraps to 2^64 - 10,
    // which is ~0 - 9.
    EXPECT_EQ(client_line(reflection(kT + 10, kT, kT), kT, kModeUnauthenticated, &rtt, false), "");
    EXPECT_EQ(rtt, ~uint64_t{0} - 9);
}

}  // namespace
