// The real client against the real STAMP reflector with RFC 8972 TLVs,
// authenticated STAMP and kernel transmit times.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "tests/client/client_output.h"
#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"
#include "tests/harness/text.h"

namespace {

using namespace std::chrono_literals;
using client_output::json_lines;
using client_output::of_type;

constexpr const char *kKey = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

// A key file readable by the programs' user only.
std::string key_file(const std::string &content) {
    const std::string path = harness::make_temp_dir("pathecho-stamp-keys") + "/keys";
    // The temporary stream closes at the end of this statement, so the content is written before
    // the owner and mode change.
    std::ofstream(path) << content;
    // Giving a file to another user takes CAP_CHOWN on Linux. The function returns a value, which
    // rules out ASSERT_ macros, so a failure here is recorded and the run goes on.
    EXPECT_EQ(chown(path.c_str(), harness::kUnprivilegedId, harness::kUnprivilegedId), 0);
    EXPECT_EQ(chmod(path.c_str(), 0600), 0);
    return path;
}

// One whole measurement: starts the reflector in a private network, waits until it is up, runs the
// client to its end, then stops the reflector. The exit status is left to the caller to check;
// `client` lets a test substitute another client binary.
harness::Finished measure(const std::vector<std::string> &server_args, const std::vector<std::string> &client_args,
                          const std::string &client = CLIENT_BINARY) {
    std::string error;
    EXPECT_TRUE(harness::enter_private_network(&error)) << error;
    harness::ProgramRun server;
    std::vector<std::string> args = {"--stamp", "--allow", "127.0.0.0/8"};
    args.insert(args.end(), server_args.begin(), server_args.end());
    EXPECT_TRUE(server.start(harness::staged_binary(SERVER_BINARY), args, {}, &error)) << error;
    // A TCP listener on 862 is the sign that the server is up. Without this wait the client's
    // first packets could go out too early and count as lost.
    EXPECT_TRUE(harness::wait_until([] { return harness::tcp_listening(862); }, 10000ms)) << server.err();
    harness::Finished run = harness::run_to_exit(harness::staged_binary(client), client_args, {}, 30000ms);
    server.stop();
    EXPECT_TRUE(run.exited) << run.err;
    return run;
}

TEST(StampEndToEnd, EveryTlvAtOnce) {
    const harness::Finished run =
        measure({}, {"--stamp", "-s", "127.0.0.1", "-m", "5", "-d", "46", "-v", "--json", "--stamp-ssid", "7",
                     "--stamp-tlv", "location", "--stamp-tlv", "timestamp-info", "--stamp-tlv", "cos=34",
                     "--stamp-tlv", "direct", "--stamp-tlv", "follow-up", "-l", "200"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<nlohmann::json> objects = json_lines(run.out);
    const auto sessions = of_type(objects, "session");
    ASSERT_EQ(sessions.size(), 1u);
    const nlohmann::json &session = sessions[0];
    const std::string port = std::to_string(session["sender_port"].get<int>());
    EXPECT_EQ(harness::count_of(run.err, "The reflector sees this sender as 127.0.0.1:" + port + "\n"), 1) << run.err;
    EXPECT_EQ(harness::count_of(run.err, "The reflector was reached at 127.0.0.1:862\n"), 1) << run.err;
    EXPECT_EQ(harness::count_of(run.err, "The reflector's clock: "), 1) << run.err;
    EXPECT_NE(run.err.find("receive time SW Local, send time SW Local\n"), std::string::npos) << run.err;
    // Every asked TLV's result has its -v line.
    for (const char *line : {"Class of Service: DSCP 46 and ECN 0 arrived at the reflector; DSCP 34 asked back, applied\n",
                             "The reflector's counters: 4 packets sent, 0 lost forward, 0 lost backward\n",
                             "Follow-up: 4 replies carried the transmit time of the one before (SW Local)\n"}) {
        EXPECT_EQ(harness::count_of(run.err, line), 1) << line << run.err;
    }
    EXPECT_EQ(run.err.find("Reflector TLV"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("did not return SSID"), std::string::npos) << run.err;
    for (const char *kind : {"location", "timestamp-info", "cos", "direct", "follow-up"}) {
        EXPECT_EQ(session["stamp_tlvs"][kind], "answered") << kind;
    }
    EXPECT_EQ(session["reflector_sees_sender"], "127.0.0.1:" + port);
    EXPECT_EQ(session["reflector_counters"], (nlohmann::json{{"packets", 4}, {"fw_lost", 0}, {"sw_lost", 0}}));
    const auto packets = of_type(objects, "packet");
    ASSERT_EQ(packets.size(), 5u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        const nlohmann::json &p = packets[i];
        EXPECT_EQ(p["arrived_dscp"], 46);  // -d 46 as it arrived
        EXPECT_EQ(p["reverse_dscp_applied"], true);
        EXPECT_EQ(p["backward_tos"], 34 << 2);  // the reply came back with the DSCP asked
        EXPECT_EQ(p["reflector_rx_count"], i + 1);
        EXPECT_EQ(p["reflector_tx_count"], i + 1);
        EXPECT_EQ(p["send_time_source"], "kernel");
        if (i == 0) {
            EXPECT_TRUE(p["follow_up"].is_null());
        } else {
            EXPECT_EQ(p["follow_up"]["reflector_sequence"], i - 1);
            EXPECT_EQ(p["follow_up"]["method"], "SW Local");
        }
    }
}

// The client's figures take the kernel's transmit time: a 200 ms stop
// between the clock read for packet 2 and its send is in neither its round
// trip nor its forward delay, though the packets' own send times show it.
TEST(StampEndToEnd, AStopBetweenTheClockReadAndTheSendIsNotMeasured) {
    // STAMP, and TWAMP as well: every sender takes the kernel's transmit time.
    for (const std::vector<std::string> &mode : {std::vector<std::string>{"--stamp"}, std::vector<std::string>{}}) {
        SCOPED_TRACE(mode.empty() ? "TWAMP" : "STAMP");
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"-s", "127.0.0.1", "-m", "4", "-v", "--json"});
        const harness::Finished run = measure({}, args, DELAYED_CLIENT_BINARY);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto packets = of_type(json_lines(run.out), "packet");
        ASSERT_EQ(packets.size(), 4u) << run.out;
        const auto usec = [](const nlohmann::json &p) {
            const std::string t = p["send_time"];  // ...:SS.ffffffZ
            return std::stod(t.substr(t.rfind(':') + 1, 9)) * 1e6;
        };
        const double stop_usec = 200000;
        double gap = usec(packets[3]) - usec(packets[2]);
        if (gap < 0) {
            gap += 60e6;  // the minute turned
        }
        EXPECT_GE(gap, stop_usec) << "the seam did not stop the send";
        EXPECT_LT(packets[2]["rtt_ms"].get<double>() * 1000, stop_usec / 4) << packets[2];
        EXPECT_LT(packets[2]["forward_delay_ms"].get<double>() * 1000, stop_usec / 4) << packets[2];
    }
}

// Authenticated STAMP end to end: with the reflector's key every reply
// matches; with another key none does. A row per process (each needs its
// own network).
struct KeyRow {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char *name;
    std::string client_key;
    // Replies that must match, out of the three packets sent.
    int matched;
};

class StampEndToEndKeys : public testing::TestWithParam<KeyRow> {};

TEST_P(StampEndToEndKeys, AuthenticatedWithTheRightKeyOnly) {
    const KeyRow &row = GetParam();
    const std::string server_keys = key_file(std::string("127.0.0.0/8 ") + kKey + "\n");
    const harness::Finished run =
        measure({"--stamp-key-file", server_keys},
                {"--stamp", "-s", "127.0.0.1", "-m", "3", "--json", "--stamp-key-file", key_file(row.client_key + "\n"),
                 "--stamp-tlv", "cos=10"});
    // Nothing measured with the wrong key: every reply unauthenticated, the run a failure.
    ASSERT_EQ(run.status, row.matched != 0 ? 0 : 1) << run.err;
    const auto sessions = of_type(json_lines(run.out), "session");
    ASSERT_EQ(sessions.size(), 1u) << run.out << run.err;
    EXPECT_EQ(sessions[0]["reflections_matched"], row.matched) << sessions[0];
    EXPECT_EQ(sessions[0]["discarded"]["unauthenticated"], 0) << sessions[0];  // counted in authenticated mode
    if (row.matched != 0) {
        EXPECT_EQ(sessions[0]["stamp_tlvs"]["cos"], "answered");
    }
    EXPECT_EQ(run.err.find(kKey), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Keys, StampEndToEndKeys,
                         testing::Values(KeyRow{"Same", kKey, 3},
                                         KeyRow{"Other", std::string(kKey).replace(0, 2, "ff"), 0}),
                         [](const testing::TestParamInfo<KeyRow> &info) { return std::string(info.param.name); });

}  // namespace
