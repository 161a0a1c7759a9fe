// The real client in STAMP mode against the real server's STAMP reflector on a
// path that loses chosen test packets: the client's loss lines carry the
// counts the direction rules give for exactly those losses when the
// reflector numbers its replies, and only the round-trip count when it copies
// the sender's numbers; the server's session line counts the forward ones.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness/packet_filter.h"
#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"
#include "tests/harness/text.h"

using namespace std::chrono_literals;
using harness::PacketFilter;

namespace {

constexpr uint16_t kReflectorPort = 862;
constexpr unsigned kSenderSeqOffset = 0;      // the request's sequence number
constexpr unsigned kReflectedSeqOffset = 24;  // the reply's Session-Sender Sequence Number

struct Drop {
    bool forward;  // true: the request; false: its reply
    uint32_t seq;  // sender sequence number
};

struct StampPathCase {
    const char *name;
    bool ipv6;
    bool stateless;
    std::vector<Drop> drops;
    const char *packets;      // -m
    const char *client_tail;  // the end of the client's standard output
    const char *server_loss;  // the server's session line after "FW Lost packets: "; "" for none
};

class StampImpairedPath : public testing::TestWithParam<StampPathCase> {};

TEST_P(StampImpairedPath, LossLinesCountWhatTheReflectorsNumbersTell) {
    const StampPathCase &c = GetParam();
    std::string error;
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    PacketFilter filter;
    ASSERT_TRUE(filter.install(&error)) << error;
    for (const Drop &d : c.drops) {
        ASSERT_TRUE(d.forward ? filter.drop(PacketFilter::Port::kDestination, kReflectorPort, kSenderSeqOffset, d.seq,
                                            &error)
                              : filter.drop(PacketFilter::Port::kSource, kReflectorPort, kReflectedSeqOffset, d.seq,
                                            &error))
            << error;
    }

    std::vector<std::string> server_args = {"--stamp", "--allow", c.ipv6 ? "::1/128" : "127.0.0.0/8"};
    if (c.ipv6) {
        server_args.insert(server_args.begin(), {"-6", "x"});
    }
    if (c.stateless) {
        server_args.push_back("--stamp-stateless");
    }
    harness::ProgramRun server;
    ASSERT_TRUE(server.start(harness::staged_binary(SERVER_BINARY), server_args, {}, &error)) << error;
    ASSERT_TRUE(harness::wait_until(
        [] {
            const std::vector<int> ports = harness::udp_ports();
            return std::find(ports.begin(), ports.end(), kReflectorPort) != ports.end();
        },
        10s))
        << server.err();

    std::vector<std::string> client_args = {"--stamp", "-s", c.ipv6 ? "::1" : "127.0.0.1", "-m", c.packets};
    if (c.ipv6) {
        client_args.push_back("--ipv6");
    }
    const harness::Finished client = harness::run_to_exit(harness::staged_binary(CLIENT_BINARY), client_args, {}, 60s);
    ASSERT_TRUE(client.exited) << client.err;
    EXPECT_EQ(client.status, 0) << client.err;
    EXPECT_TRUE(harness::without_summaries(client.out).ends_with(c.client_tail)) << client.out;
    EXPECT_EQ(harness::count_of(client.out, "RT Lost packets: "), 1) << client.out;
    EXPECT_EQ(filter.dropped(), static_cast<long>(c.drops.size()));

    // The server's stop ends the session and prints its forward loss.
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    int status = -1;
    ASSERT_TRUE(server.wait_exit(10s, &status));
    EXPECT_EQ(status, 0);
    const std::string address = c.ipv6 ? "::1" : "127.0.0.1";
    if (c.server_loss[0] == '\0') {
        EXPECT_EQ(harness::count_of(server.err(), "STAMP session ["), 0) << server.err();
    } else {
        const std::regex line("STAMP session \\[" + address + "\\]:\\d+, FW Lost packets: " + c.server_loss + "\n");
        EXPECT_TRUE(std::regex_search(server.err(), line)) << server.err();
    }
}

// Every dropped packet costs the client its 2-second wait; the rows run side by side.
INSTANTIATE_TEST_SUITE_P(
    Drops, StampImpairedPath,
    testing::Values(
        StampPathCase{"stateful_ipv4_both_ways", false, false, {{true, 2}, {false, 4}}, "6",
                      "RT Lost packets: 2/6,  RT Loss Ratio: 33.33%\n"
                      "FW Lost packets: 1/6,  FW Loss Ratio: 16.67%\n"
                      "SW Lost packets: 1/5,  SW Loss Ratio: 20.00%\n",
                      "1/6, FW Loss Ratio: 16.67%"},
        StampPathCase{"stateful_ipv6_forward", true, false, {{true, 1}}, "3",
                      "RT Lost packets: 1/3,  RT Loss Ratio: 33.33%\n"
                      "FW Lost packets: 1/3,  FW Loss Ratio: 33.33%\n"
                      "SW Lost packets: 0/2,  SW Loss Ratio: 0.00%\n",
                      "1/3, FW Loss Ratio: 33.33%"},
        StampPathCase{"stateless_ipv4_backward", false, true, {{false, 1}}, "3",
                      "\nRT Lost packets: 1/3,  RT Loss Ratio: 33.33%\n", ""},
        StampPathCase{"stateless_ipv6_forward", true, true, {{true, 1}}, "3",
                      "\nRT Lost packets: 1/3,  RT Loss Ratio: 33.33%\n", ""}),
    [](const testing::TestParamInfo<StampPathCase> &info) { return std::string(info.param.name); });

}  // namespace
