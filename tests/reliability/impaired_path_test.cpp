// The real client against the real server on a path that loses chosen test
// packets: every loss line of both programs must carry the counts that the
// forward/backward loss rules give for exactly those losses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness/packet_filter.h"
#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"
#include "tests/harness/text.h"

using namespace std::chrono_literals;
using harness::PacketFilter;

namespace {

constexpr uint16_t kServerTestPort = 20000;  // the client asks for it, the server binds it
constexpr unsigned kSenderSeqOffset = 0;     // SenderUPacket.seq_number
constexpr unsigned kReflectedSeqOffset = 24; // ReflectorUPacket.sender_seq_number

struct Drop {
    bool forward;  // true: the sender's packet; false: its reflection
    uint32_t seq;  // sender sequence number
};

struct ImpairedCase {
    const char *name;
    std::vector<Drop> drops;
    const char *client_tail;  // the end of the client's standard output
    const char *server_line;  // the server's loss line for the session
};

class ImpairedPath : public testing::TestWithParam<ImpairedCase> {};

TEST_P(ImpairedPath, LossLinesCountExactlyTheDroppedPackets) {
    const ImpairedCase &c = GetParam();
    std::string error;
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    PacketFilter filter;
    ASSERT_TRUE(filter.install(&error)) << error;
    for (const Drop &d : c.drops) {
        ASSERT_TRUE(d.forward ? filter.drop(PacketFilter::Port::kDestination, kServerTestPort, kSenderSeqOffset, d.seq,
                                            &error)
                              : filter.drop(PacketFilter::Port::kSource, kServerTestPort, kReflectedSeqOffset, d.seq,
                                            &error))
            << error;
    }

    harness::ProgramRun server;
    ASSERT_TRUE(server.start(SERVER_BINARY, {}, {}, &error)) << error;
    ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(862); }, 10s)) << server.err();

    const harness::Finished client =
        harness::run_to_exit(CLIENT_BINARY, {"-s", "127.0.0.1", "-m", "8", "-P", "20000"}, {}, 60s);
    ASSERT_TRUE(client.exited) << client.err;
    EXPECT_EQ(client.status, 0) << client.err;
    const std::string tail = c.client_tail;
    const std::string out = harness::without_summaries(client.out);
    ASSERT_GE(out.size(), tail.size()) << client.out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << client.out;

    EXPECT_TRUE(server.wait_for_err(c.server_line, 10s)) << server.err();
    EXPECT_EQ(filter.dropped(), static_cast<long>(c.drops.size()));
}

// Eight packets 0..7 per run; the rules: a reflector number that advanced less
// than the sender's is forward loss, one that advanced by more than one is
// backward loss, and losses before the first or after the last reflection
// count in RT only.
INSTANTIATE_TEST_SUITE_P(
    Drops, ImpairedPath,
    testing::Values(
        ImpairedCase{"forward", {{true, 3}},
                     "RT Lost packets: 1/8,  RT Loss Ratio: 12.50%\n"
                     "FW Lost packets: 1/8,  FW Loss Ratio: 12.50%\n"
                     "SW Lost packets: 0/7,  SW Loss Ratio: 0.00%\n",
                     "Session: 0, FW Lost packets: 1/8, FW Loss Ratio: 12.50%\n"},
        ImpairedCase{"backward", {{false, 3}},
                     "RT Lost packets: 1/8,  RT Loss Ratio: 12.50%\n"
                     "FW Lost packets: 0/8,  FW Loss Ratio: 0.00%\n"
                     "SW Lost packets: 1/8,  SW Loss Ratio: 12.50%\n",
                     "Session: 0, FW Lost packets: 0/8, FW Loss Ratio: 0.00%\n"},
        ImpairedCase{"both", {{true, 2}, {false, 5}},
                     "RT Lost packets: 2/8,  RT Loss Ratio: 25.00%\n"
                     "FW Lost packets: 1/8,  FW Loss Ratio: 12.50%\n"
                     "SW Lost packets: 1/7,  SW Loss Ratio: 14.29%\n",
                     "Session: 0, FW Lost packets: 1/8, FW Loss Ratio: 12.50%\n"},
        ImpairedCase{"burst", {{true, 3}, {true, 4}, {true, 5}},
                     "RT Lost packets: 3/8,  RT Loss Ratio: 37.50%\n"
                     "FW Lost packets: 3/8,  FW Loss Ratio: 37.50%\n"
                     "SW Lost packets: 0/5,  SW Loss Ratio: 0.00%\n",
                     "Session: 0, FW Lost packets: 3/8, FW Loss Ratio: 37.50%\n"},
        ImpairedCase{"edges", {{true, 0}, {false, 7}},
                     "RT Lost packets: 2/8,  RT Loss Ratio: 25.00%\n"
                     "FW Lost packets: 0/6,  FW Loss Ratio: 0.00%\n"
                     "SW Lost packets: 0/6,  SW Loss Ratio: 0.00%\n",
                     "Session: 0, FW Lost packets: 0/7, FW Loss Ratio: 0.00%\n"}),
    [](const testing::TestParamInfo<ImpairedCase> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Paced sending on a path that loses 15 % of the packets, half each way: the
// counts are exactly the datagrams nft dropped, and no loss stalls the run.
// Stop-and-wait pays a whole timeout for each loss; its cost per loss is
// measured here on the same machine with a short run that loses one packet.
TEST(PacedImpairedPath, CountsExactlyTheDropsAndIsNotStalledByThem) {
    std::string error;
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    PacketFilter filter;
    ASSERT_TRUE(filter.install(&error)) << error;
    constexpr uint16_t kPacedPort = kServerTestPort;
    constexpr uint16_t kReferencePort = kServerTestPort + 1;
    int losses = 0;
    for (uint32_t seq = 10; seq <= 150; seq += 10) {
        ASSERT_TRUE(filter.drop(PacketFilter::Port::kDestination, kPacedPort, kSenderSeqOffset, seq, &error)) << error;
        ASSERT_TRUE(filter.drop(PacketFilter::Port::kSource, kPacedPort, kReflectedSeqOffset, seq + 5, &error))
            << error;
        losses += 2;
    }
    ASSERT_TRUE(filter.drop(PacketFilter::Port::kDestination, kReferencePort, kSenderSeqOffset, 10, &error)) << error;

    harness::ProgramRun server;
    ASSERT_TRUE(server.start(SERVER_BINARY, {}, {}, &error)) << error;
    ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(862); }, 10s)) << server.err();

    auto timed_run = [](const std::vector<std::string> &args, harness::Finished *done) {
        const auto start = std::chrono::steady_clock::now();
        *done = harness::run_to_exit(CLIENT_BINARY, args, {}, 120s);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    harness::Finished paced;
    const double paced_sec =
        timed_run({"-s", "127.0.0.1", "-m", "200", "-i", "5", "--paced", "-P", std::to_string(kPacedPort)}, &paced);
    ASSERT_TRUE(paced.exited) << paced.err;
    EXPECT_EQ(paced.status, 0) << paced.err;
    EXPECT_TRUE(harness::without_summaries(paced.out).ends_with("RT Lost packets: 30/200,  RT Loss Ratio: 15.00%\n"
                                    "FW Lost packets: 15/200,  FW Loss Ratio: 7.50%\n"
                                    "SW Lost packets: 15/185,  SW Loss Ratio: 8.11%\n"))
        << paced.out;
    EXPECT_EQ(filter.dropped(), losses);
    EXPECT_TRUE(server.wait_for_err("Session: 0, FW Lost packets: 15/200, FW Loss Ratio: 7.50%\n", 15s))
        << server.err();

    harness::Finished reference;
    const double one_loss_sec =
        timed_run({"-s", "127.0.0.1", "-m", "11", "-P", std::to_string(kReferencePort)}, &reference);
    ASSERT_TRUE(reference.exited) << reference.err;
    EXPECT_EQ(reference.status, 0) << reference.err;
    EXPECT_NE(reference.out.find("RT Lost packets: 1/11,"), std::string::npos) << reference.out;
    EXPECT_EQ(filter.dropped(), losses + 1);
    // Stop-and-wait at this loss would take at least `losses` such runs.
    EXPECT_LT(paced_sec, losses * one_loss_sec / 10) << paced_sec << " s paced, " << one_loss_sec << " s per loss";
}

}  // namespace
