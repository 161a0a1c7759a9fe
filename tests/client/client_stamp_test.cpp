// The real client in STAMP mode (--stamp) against a scripted STAMP /
// TWAMP-Light reflector in a private network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/error_estimate.h"
#include "tests/client/client_output.h"
#include "tests/client/scripted_reflector.h"
#include "tests/harness/packet_filter.h"
#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"
#include "tests/harness/text.h"

namespace {

using namespace std::chrono_literals;
using client_output::json_lines;
using client_output::lines_of;
using client_output::metric_columns;
using client_output::of_type;
using client_output::placeholder;
using scripted::Fate;
using scripted::ReflectorScript;

// Runs the built client with --stamp as a child process and checks its exit status, its text and
// JSON output, and the raw requests that a scripted reflector received. Tests that need only a
// finished run go through run_stamp_client, which brings up network, reflector and client in that
// order and hands back both sides of the exchange. The stop-signal and path-fault tests take the
// same steps by hand, because they must send a signal or install a filter in between. The loss
// cases are a table of scripts and expected figures that share one test body.
struct StampOutcome {
    harness::Finished run;
    std::vector<scripted::ReceivedRequest> requests;
};

// The private network is entered before the reflector opens its port, and the reflector runs
// before the client, so the first request already finds a listener. The checks are EXPECT and not
// ASSERT because gtest's fatal assertions return without a value, which does not compile in a
// function that returns one. A failed step is therefore recorded and the function goes on with
// what it has.
StampOutcome run_stamp_client(const ReflectorScript &script, const std::vector<std::string> &args) {
    std::string error;
    EXPECT_TRUE(harness::enter_private_network(&error)) << error;
    scripted::ScriptedReflector reflector;
    EXPECT_TRUE(reflector.start(script, &error)) << error;
    StampOutcome outcome;
    outcome.run = harness::run_to_exit(harness::staged_binary(CLIENT_BINARY), args, {}, 30000ms);
    // Called once the client has been waited for, so the list covers the whole run and its size
    // can be compared with the number of packets asked for.
    outcome.requests = reflector.finish();
    EXPECT_TRUE(outcome.run.exited) << outcome.run.err;
    return outcome;
}

// Reads four octets in network byte order: 80 01 03 B8 gives 0x800103B8. The casts come before the
// shifts because an octet promotes to a signed int, where 0x80 << 24 would not fit. at() throws
// when the packet is too short, which fails the test instead of reading past the end.
uint32_t number_at(const std::vector<uint8_t> &octets, std::size_t offset) {
    return static_cast<uint32_t>(octets.at(offset)) << 24 | static_cast<uint32_t>(octets.at(offset + 1)) << 16 |
           static_cast<uint32_t>(octets.at(offset + 2)) << 8 | octets.at(offset + 3);
}

// A plain UDP echo answering STAMP packets: its reflector fields hold the
// sender's own octets and zeros. Every reply is discarded as implausible,
// said so after the loss lines, and none of its figures is used; nothing was
// measured, so the run fails.
TEST(ClientStamp, PlainUdpEchoGivesNoFigure) {
    const StampOutcome outcome =
        run_stamp_client({.plain_echo = true}, {"--stamp", "-s", "127.0.0.1", "-m", "5", "--timeout", "200", "-v", "--json"});
    EXPECT_EQ(outcome.run.status, 1) << outcome.run.err;
    // All five requests reached the echo, so the 5/5 loss below comes from refusing the replies
    // and not from the path.
    EXPECT_EQ(outcome.requests.size(), 5u);
    EXPECT_TRUE(metric_columns(outcome.run.err).empty()) << outcome.run.err;
    EXPECT_NE(outcome.run.err.find("latency min/avr/max      -      -      -\n"), std::string::npos) << outcome.run.err;
    EXPECT_NE(outcome.run.err.find("RT Lost packets: 5/5,  RT Loss Ratio: 100.00%\n"
                                   "Discarded: 5 implausible replies (their timestamps cannot be right)\n"),
              std::string::npos)
        << outcome.run.err;
    EXPECT_EQ(outcome.run.err.find("No test packet came back"), std::string::npos);  // something did
    EXPECT_TRUE(outcome.run.err.ends_with("No reflection came back in session 0\n")) << outcome.run.err;
    const std::vector<nlohmann::json> objects = json_lines(outcome.run.out);
    const std::vector<nlohmann::json> sessions = of_type(objects, "session");
    ASSERT_EQ(sessions.size(), 1u);
    // A refused reply is counted here and not as a match, so its packet still appears as lost in
    // the round-trip figures.
    EXPECT_EQ(sessions[0]["discarded"]["implausible"], 5);
    EXPECT_EQ(sessions[0]["reflections_matched"], 0);
    EXPECT_TRUE(sessions[0]["rtt_ms"].is_null());
    for (const nlohmann::json &packet : of_type(objects, "packet")) {
        EXPECT_EQ(packet["reflected"], false);
    }
}

TEST(ClientStamp, SessionsFromTheirOwnPortsWithBasePackets) {
    // -d 46 is a DSCP, which fills the upper six bits of the TOS octet: 46 << 2 = 184, the value
    // checked on each request. Two sessions of three packets give six requests, so i / 3 is the
    // session and i % 3 the packet's number in it.
    const StampOutcome outcome =
        run_stamp_client({}, {"--stamp", "-s", "127.0.0.1", "-n", "2", "-m", "3", "-d", "46", "-v"});
    ASSERT_EQ(outcome.run.status, 0) << outcome.run.err;
    ASSERT_EQ(outcome.requests.size(), 6u);
    // The expected value of octets 12 and 13, compared below with the high octet first, as network
    // byte order puts it.
    const uint16_t estimate = current_error_estimate();
    std::vector<uint16_t> ports;
    for (std::size_t i = 0; i < outcome.requests.size(); ++i) {
        SCOPED_TRACE(i);
        const scripted::ReceivedRequest &request = outcome.requests[i];
        // The first request of a session sets the port that the next two must share. As i = 0
        // already adds one, back() does not meet an empty list.
        if (i % 3 == 0) {
            ports.push_back(request.source_port);
        }
        EXPECT_EQ(request.source_port, ports.back());
        EXPECT_GE(request.source_port, 30000);
        EXPECT_LE(request.source_port, 30999);
        EXPECT_EQ(request.ttl, 255);
        EXPECT_EQ(request.tos, 184);
        // RFC 8762 section 4.2.1: the 44-octet base packet, numbered from 0 in each session.
        ASSERT_EQ(request.octets.size(), 44u);
        EXPECT_EQ(number_at(request.octets, 0), i % 3);
        EXPECT_NE(number_at(request.octets, 4), 0u);  // T1
        EXPECT_EQ(request.octets[12], estimate >> 8);
        EXPECT_EQ(request.octets[13], estimate & 0xFF);
        // The rest of the base packet, octets 14 to 43, must be zero: 44 - 14 = 30 octets.
        EXPECT_EQ(std::vector<uint8_t>(request.octets.begin() + 14, request.octets.end()), std::vector<uint8_t>(30, 0));
    }
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_NE(ports[0], ports[1]);
    for (int session = 0; session < 2; ++session) {
        // The port printed for a session must be the very one the reflector saw on the wire, not
        // just one from the right range.
        const std::string line = "#Session \t" + std::to_string(session) + ", Sender port \t" +
                                 std::to_string(ports[static_cast<std::size_t>(session)]) +
                                 ", Reflector \t127.0.0.1:862, STAMP\n";
        EXPECT_NE(outcome.run.err.find(line), std::string::npos) << outcome.run.err;
    }
    // Each stateful session numbers its replies from 0; FW_TOS is unknown in STAMP.
    const auto lines = metric_columns(outcome.run.err);
    ASSERT_EQ(lines.size(), 6u) << outcome.run.err;
    // stoul skips leading spaces, so the sequence and port columns are compared by value, while
    // the others are compared as text with their padding.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(std::stoul(lines[i][1]), i % 3);
        EXPECT_EQ(std::stoul(lines[i][2]), i % 3);
        EXPECT_EQ(std::stoul(lines[i][4]), 862u);
        EXPECT_EQ(lines[i][5], "  Y");
        EXPECT_EQ(lines[i][6], "255");  // FW TTL as the reflector saw it
        EXPECT_EQ(lines[i][9], "  -");
    }
    EXPECT_EQ(harness::count_of(outcome.run.out, "RT Lost packets: 0/3,  RT Loss Ratio: 0.00%\n"), 2);
    EXPECT_EQ(harness::count_of(outcome.run.out, "latency min/avr/max "), 2);
    // Stop-Sessions is a TWAMP-Control message, and STAMP has no control connection to send it on.
    EXPECT_EQ(outcome.run.out.find("Stop-Sessions"), std::string::npos);
    EXPECT_TRUE(harness::without_summaries(outcome.run.out).ends_with("RT Lost packets: 0/3,  RT Loss Ratio: 0.00%\n"))
        << outcome.run.out;
}

// RFC 8972 section 4.1: one Extra Padding TLV, U set, 952 octets of value:
// pseudo-random by default (another run in each packet), zeros when asked.
// The IPv6 literal alone selects IPv6.
TEST(ClientStamp, PaddedPacketsOverIpv6ToAnotherPort) {
    for (const bool zero : {false, true}) {
        SCOPED_TRACE(zero ? "--padding zero" : "pseudo-random");
        // The 1000 octets of -l are 44 for the base packet, 4 for the TLV header and 952 for the
        // padding. The port is given here and again in the reflector's script, and the two must
        // agree for a request to arrive.
        std::vector<std::string> args = {"--stamp", "--stamp-port", "5000", "-s", "::1", "-m", "2", "-l", "1000"};
        if (zero) {
            args.insert(args.end(), {"--padding", "zero"});
        }
        const StampOutcome outcome = run_stamp_client({.family = AF_INET6, .port = 5000}, args);
        ASSERT_EQ(outcome.run.status, 0) << outcome.run.err;
        ASSERT_EQ(outcome.requests.size(), 2u);
        std::vector<std::vector<uint8_t>> paddings;
        for (const scripted::ReceivedRequest &request : outcome.requests) {
            ASSERT_EQ(request.octets.size(), 1000u);
            EXPECT_EQ(request.ttl, 255);  // the hop limit
            // Flag U (0x80), type 1 for Extra Padding, then the length 0x03B8 = 3 * 256 + 184 =
            // 952. The length leaves out the four header octets themselves.
            EXPECT_EQ(std::vector<uint8_t>(request.octets.begin() + 44, request.octets.begin() + 48),
                      (std::vector<uint8_t>{0x80, 0x01, 0x03, 0xB8}));
            paddings.emplace_back(request.octets.begin() + 48, request.octets.end());
        }
        // One flag serves both checks: zero padding equals 952 zeros and is the same in both
        // packets, while with pseudo-random padding neither may hold.
        EXPECT_EQ(paddings[0] == std::vector<uint8_t>(952, 0), zero);
        EXPECT_EQ(paddings[0] == paddings[1], zero);
        EXPECT_TRUE(harness::without_summaries(outcome.run.out).ends_with("RT Lost packets: 0/2,  RT Loss Ratio: 0.00%\n"))
            << outcome.run.out;
    }
}

// Each row is a process of its own under CTest: every loss costs the client
// its 2-second wait, and the rows wait side by side.
struct LossCase {
    // Also the source of the test's name, in which each character that is no letter or digit turns
    // into an underscore. Names must still differ after that, as gtest refuses duplicates.
    const char *name;
    // fates lists what happens to packet 0, 1 and so on. Packets past the end of the list are
    // expected back, so a row needs to spell out fates only up to its last loss.
    ReflectorScript script;
    uint32_t packets;
    // Because it is compared as a suffix, a row that stops at the RT line also proves that no FW
    // or SW line follows. A newline at the front ties the match to the start of a line.
    std::string loss_lines;    // the end of the text
    // An array of two with forward first: {1, 1} becomes [1, 1]. A null means that the split is
    // unknown, which is not the same as 0, a known absence of loss.
    nlohmann::json fw_sw;      // the session object's fw_lost and sw_lost
};

class ClientStampLoss : public testing::TestWithParam<LossCase> {};

TEST_P(ClientStampLoss, SplitOnlyWhatTheReflectorsNumbersTell) {
    const LossCase &c = GetParam();
    const StampOutcome outcome =
        run_stamp_client(c.script, {"--stamp", "-s", "127.0.0.1", "-m", std::to_string(c.packets), "--json"});
    // Partial loss is no failure: each row lets at least packet 0 come back, and the exit status
    // stays 0.
    ASSERT_EQ(outcome.run.status, 0) << outcome.run.err;
    const std::string &text = outcome.run.err;  // --json: every text line goes there
    EXPECT_TRUE(harness::without_summaries(text).ends_with(c.loss_lines)) << text;
    EXPECT_EQ(harness::count_of(text, "RT Lost packets: "), 1) << text;
    int lost = 0;
    // A loss in either direction counts once for the round trip and leaves a placeholder line
    // under its sequence number. In the first row packets 2 and 4 are lost, so lost ends at 2 and
    // 6 - 2 = 4 reflections must match.
    for (uint32_t seq = 0; seq < c.script.fates.size(); ++seq) {
        if (c.script.fates[seq] != Fate::kReflect) {
            ++lost;
            EXPECT_TRUE(std::regex_search(text, placeholder(static_cast<int>(seq)))) << seq << "\n" << text;
        }
    }
    const std::vector<nlohmann::json> sessions = of_type(json_lines(outcome.run.out), "session");
    ASSERT_EQ(sessions.size(), 1u) << outcome.run.out;
    const nlohmann::json &session = sessions[0];
    EXPECT_EQ(session["rt_lost"], lost);
    EXPECT_EQ(session["reflections_matched"], c.packets - static_cast<uint32_t>(lost));
    EXPECT_EQ(session["fw_lost"], c.fw_sw[0]);
    EXPECT_EQ(session["sw_lost"], c.fw_sw[1]);
    // A ratio must be null exactly when its count is, so an unknown split cannot show up as 0
    // percent.
    EXPECT_EQ(session["fw_loss_ratio_pct"].is_null(), c.fw_sw[0].is_null());
    EXPECT_EQ(session["sw_loss_ratio_pct"].is_null(), c.fw_sw[1].is_null());
    EXPECT_EQ(session["reflector_port"], 862);
    EXPECT_TRUE(session["forward_tos"].is_null());
    EXPECT_FALSE(session["forward_delay_ms"].is_null());
}

// The figures of the first row: packet 5 comes back with reflector number 4, so 5 - 4 = 1 request
// never arrived, and of the 2 lost round trips 2 - 1 = 1 is a lost reply. Forward loss is taken
// over the 6 packets sent, 1/6 = 16.67%, and backward loss over the 5 that arrived, 1/5 = 20.00%.
std::vector<LossCase> loss_cases() {
    return {
        // Reflector numbers 0, 1, (packet 2 never arrives), 2, 3 (its reply lost), 4.
        LossCase{"stateful",
                 {.fates = {Fate::kReflect, Fate::kReflect, Fate::kLoseForward, Fate::kReflect, Fate::kLoseBackward}},
                 6,
                 "RT Lost packets: 2/6,  RT Loss Ratio: 33.33%\n"
                 "FW Lost packets: 1/6,  FW Loss Ratio: 16.67%\n"
                 "SW Lost packets: 1/5,  SW Loss Ratio: 20.00%\n",
                 {1, 1}},
        // The sender's own numbers come back: a lost request looks like a lost reply.
        LossCase{"stateless",
                 {.stateless = true, .fates = {Fate::kReflect, Fate::kLoseForward}},
                 3,
                 "\nRT Lost packets: 1/3,  RT Loss Ratio: 33.33%\n",
                 {nullptr, nullptr}},
        // Numbers 0, (lost), 1, then 0 and 1 again: the reflector forgot the session.
        LossCase{"numbers going backwards",
                 {.fates = {Fate::kReflect, Fate::kLoseForward}, .restart_at = 3},
                 5,
                 "\nRT Lost packets: 1/5,  RT Loss Ratio: 20.00%\n",
                 {nullptr, nullptr}},
        // Only replies lost: the numbers come back equal to the sender's, as
        // from a stateless reflector, and the client cannot tell.
        LossCase{"stateful, losses only backwards",
                 {.fates = {Fate::kReflect, Fate::kLoseBackward}},
                 3,
                 "\nRT Lost packets: 1/3,  RT Loss Ratio: 33.33%\n",
                 {nullptr, nullptr}},
        // TWAMP-Light reflectors answer with 41 octets (RFC 5357 section 4.2.1).
        LossCase{"TWAMP Light, stateful",
                 {.reply_length = 41, .fates = {Fate::kReflect, Fate::kLoseForward}},
                 3,
                 "RT Lost packets: 1/3,  RT Loss Ratio: 33.33%\n"
                 "FW Lost packets: 1/3,  FW Loss Ratio: 33.33%\n"
                 "SW Lost packets: 0/2,  SW Loss Ratio: 0.00%\n",
                 {1, 0}},
        // No loss: nothing to split, FW and SW are 0.
        LossCase{"TWAMP Light, stateless, no loss",
                 {.stateless = true, .reply_length = 41},
                 3,
                 "\nRT Lost packets: 0/3,  RT Loss Ratio: 0.00%\n",
                 {0, 0}},
    };
}

INSTANTIATE_TEST_SUITE_P(
    Reflectors, ClientStampLoss, testing::ValuesIn(loss_cases()),
    [](const testing::TestParamInfo<LossCase> &info) {
        // gtest accepts only letters, digits and underscores in the name of a parameter, so "TWAMP
        // Light, stateful" becomes TWAMP_Light__stateful.
        std::string name;
        for (const char *c = info.param.name; *c != '\0'; ++c) {
            // The cast matters where char is signed: isalnum is undefined for a negative value
            // other than EOF.
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        }
        return name;
    });

TEST(ClientStamp, PtpRepliesKeepRoundTripAndHoldingTimeAndLeaveOneWayDelaysUnknown) {
    const StampOutcome outcome =
        run_stamp_client({.ptp = true}, {"--stamp", "-s", "127.0.0.1", "-m", "3", "-v", "--json"});
    ASSERT_EQ(outcome.run.status, 0) << outcome.run.err;
    const auto lines = metric_columns(outcome.run.err);
    ASSERT_EQ(lines.size(), 3u) << outcome.run.err;
    for (const auto &columns : lines) {
        EXPECT_EQ(columns[5], "  -");   // Sync
        EXPECT_EQ(columns[12], "0.250");  // IntD: read as PTP, not as NTP (about 767 ms)
        EXPECT_EQ(columns[13], "  -");  // FWD
        EXPECT_EQ(columns[14], "  -");  // SWD
    }
    const std::vector<nlohmann::json> objects = json_lines(outcome.run.out);
    const std::vector<nlohmann::json> packets = of_type(objects, "packet");
    ASSERT_EQ(packets.size(), 3u);
    for (const nlohmann::json &packet : packets) {
        EXPECT_TRUE(packet["forward_delay_ms"].is_null());
        EXPECT_TRUE(packet["backward_delay_ms"].is_null());
        EXPECT_TRUE(packet["clocks_consistent"].is_null());
        // The tolerance is 1.5 microseconds, written in milliseconds, because the value is worked
        // out from timestamps and need not be exact.
        EXPECT_NEAR(packet["reflector_delay_ms"].get<double>(), scripted::kPtpHoldingMsec, 0.0015);
        // The round trip comes from the client's own clock, the holding time within the reflector's.
        EXPECT_GE(packet["rtt_ms"].get<double>(), 0.0);
        EXPECT_NEAR(packet["network_rtt_ms"].get<double>(),
                    packet["rtt_ms"].get<double>() - packet["reflector_delay_ms"].get<double>(), 0.0015);
    }
    const std::vector<nlohmann::json> sessions = of_type(objects, "session");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0]["forward_delay_ms"].is_null());
    EXPECT_TRUE(sessions[0]["backward_delay_ms"].is_null());
    EXPECT_FALSE(sessions[0]["rtt_ms"].is_null());
    EXPECT_NEAR(sessions[0]["reflector_delay_ms"]["mean"].get<double>(), scripted::kPtpHoldingMsec, 0.0015);
    // Loss is told from sequence numbers and not from clocks, so it stays known although the
    // one-way delays are not.
    EXPECT_EQ(sessions[0]["fw_lost"], 0);
    // The run object is the last one printed. back() needs a non-empty list, which the check for
    // three packet objects has already ensured.
    const nlohmann::json &run = objects.back();
    EXPECT_EQ(run["type"], "run");
    EXPECT_TRUE(run["mode"].is_null());
    EXPECT_EQ(run["options"]["stamp_port"], 862);
    EXPECT_EQ(run["sessions_accepted"], 1);
    EXPECT_EQ(run["totals"]["reflections_matched"], 3);
    EXPECT_EQ(run["exit_status"], 0);
}

TEST(ClientStamp, OptionsOfTwampControlAreRefusedBeforeAnythingIsSent) {
    // The first element names its type so that the list's element type can be deduced; the bare
    // braces after it are converted to the same type. -l 45 is refused for its size: one octet
    // past the 44 of the base packet cannot hold the 4-octet header of a padding TLV.
    for (const std::vector<std::string> &extra :
         {std::vector<std::string>{"-a", "1"}, {"-o", "5"}, {"-P", "20000"}, {"-l", "45"}}) {
        SCOPED_TRACE(extra[0]);
        std::vector<std::string> args = {"--stamp", "-s", "127.0.0.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The reflector runs even though no packet is expected, so an empty request list means
        // that nothing was sent and not that nobody listened.
        const StampOutcome outcome = run_stamp_client({}, args);
        EXPECT_EQ(outcome.run.status, 1);
        // rfind with position 0 can match only at the very start, so the message has to open with
        // the refused option.
        EXPECT_EQ(outcome.run.err.rfind(extra[0] + " ", 0), 0u) << outcome.run.err;
        EXPECT_EQ(outcome.run.out, "");
        EXPECT_TRUE(outcome.requests.empty());
    }
}

// RFC 8972 TLVs asked of a reflector that does not answer them: a plain
// RFC 8762 one returns them as sent (U set: not supported), and this one
// marks Direct Measurement malformed. Nothing of them is read as data.
TEST(ClientStamp, TlvsReturnedUnansweredAreReportedNotRead) {
    ReflectorScript script;
    // Type 5 is Direct Measurement, and 0xc0 sets both U (0x80) and M (0x40). The client is
    // expected to report it as malformed, so M takes precedence over U.
    script.tlv_flags = {{5, 0xc0}};
    const StampOutcome outcome = run_stamp_client(
        script, {"--stamp", "-s", "127.0.0.1", "-m", "2", "--stamp-tlv", "location", "--stamp-tlv", "cos=46",
                 "--stamp-tlv", "direct", "--stamp-ssid", "4660", "-v", "--json"});
    ASSERT_EQ(outcome.run.status, 0) << outcome.run.err;
    ASSERT_EQ(outcome.requests.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::vector<uint8_t> &r = outcome.requests[i].octets;
        // Each TLV is 4 header octets and its value: Location 4 + 44, Class of Service 4 + 4,
        // Direct Measurement 4 + 12. They start at offsets 44, 92 and 100, and the packet ends at
        // 116.
        ASSERT_EQ(r.size(), 44u + 48u + 8u + 16u);  // the TLVs' own length without -l
        // 4660 is 0x1234. The four octets read here begin with the error estimate in 12 and 13,
        // which the mask removes to leave octets 14 and 15.
        EXPECT_EQ(number_at(r, 12) & 0xFFFF, 0x1234u);  // the SSID
        // Location: U, type 2, Length 44, zero ports, Destination and Source IP requests.
        EXPECT_EQ(number_at(r, 44), 0x8002002cu);
        EXPECT_EQ(number_at(r, 48), 0u);
        // A sub-TLV of type 4 with 16 octets of value. It ends at 52 + 4 + 16 = 72, where the next
        // one starts, and that one ends at 92 together with the Location TLV.
        EXPECT_EQ(number_at(r, 52), 0x80040010u);
        EXPECT_EQ(number_at(r, 72), 0x80070010u);
        // Class of Service asking for DSCP 46; Direct Measurement with S_TxC.
        EXPECT_EQ(number_at(r, 92), 0x80040004u);
        // The DSCP sits in the top six bits of the value: 46 << 2 = 0xb8.
        EXPECT_EQ(number_at(r, 96), 0xb8000000u);
        EXPECT_EQ(number_at(r, 100), 0x8005000cu);
        // The transmit count includes the packet that carries it, so the first packet holds 1 and
        // the second 2. The receive count after it is for the reflector to fill in and leaves as
        // zero.
        EXPECT_EQ(number_at(r, 104), i + 1);
        EXPECT_EQ(number_at(r, 108), 0u);
    }
    const std::string &text = outcome.run.err;
    // Both replies carry the same answer, but each TLV is reported once for the session and not
    // once for each reply.
    EXPECT_EQ(harness::count_of(text, "Reflector TLV location: not supported\n"), 1) << text;
    EXPECT_EQ(harness::count_of(text, "Reflector TLV cos: not supported\n"), 1) << text;
    EXPECT_EQ(harness::count_of(text, "Reflector TLV direct: malformed\n"), 1) << text;
    EXPECT_EQ(text.find("The reflector sees this sender"), std::string::npos) << text;
    EXPECT_EQ(harness::count_of(text, "The reflector did not return SSID 4660 in 2 replies\n"), 1) << text;
    const std::vector<nlohmann::json> objects = json_lines(outcome.run.out);
    const auto sessions = of_type(objects, "session");
    ASSERT_EQ(sessions.size(), 1u);
    // Pairs that start with a string build a JSON object, so their order does not matter. The
    // outer parentheses keep the preprocessor from splitting the macro's arguments at the commas
    // inside the braces.
    EXPECT_EQ(sessions[0]["stamp_tlvs"],
              (nlohmann::json{{"location", "not supported"}, {"cos", "not supported"}, {"direct", "malformed"}}));
    EXPECT_TRUE(sessions[0]["reflector_sees_sender"].is_null());
    EXPECT_TRUE(sessions[0]["reflector_counters"].is_null());
    EXPECT_EQ(sessions[0]["ssid_mismatches"], 2);
    for (const nlohmann::json &packet : of_type(objects, "packet")) {
        EXPECT_TRUE(packet["arrived_dscp"].is_null()) << packet;
        EXPECT_TRUE(packet["reflector_rx_count"].is_null()) << packet;
    }
}

// Paced, with the first reflection lost: the later replies wait behind its
// timeout and are released together. Each packet object still carries its
// own reply's counters, and the session's come from its first and last
// reply in sender order.
TEST(ClientStamp, PacedRepliesReleasedTogetherKeepTheirOwnTlvs) {
    ReflectorScript script;
    // The request of packet 0 does arrive and is counted by the reflector; only its reply goes
    // missing. With kLoseForward the counts expected below would be one lower.
    script.fates = {Fate::kLoseBackward};
    script.tlv_flags = {{5, 0x00}};  // Direct Measurement answered
    script.count_direct = true;
    const StampOutcome outcome =
        run_stamp_client(script, {"--stamp", "-s", "127.0.0.1", "-m", "5", "--paced", "-i", "20", "--timeout", "500",
                                  "--stamp-tlv", "direct", "-v", "--json"});
    ASSERT_EQ(outcome.run.status, 0) << outcome.run.err;
    const std::vector<nlohmann::json> objects = json_lines(outcome.run.out);
    const auto packets = of_type(objects, "packet");
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_EQ(packets[0]["reflected"], false);
    for (std::size_t i = 1; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i]["sequence"], i);
        // Packet 1 is the second one the reflector received, so its count is 2, and packet 4 has
        // 5. Had the client kept only the newest TLV, the replies released together would all show
        // 5.
        EXPECT_EQ(packets[i]["reflector_rx_count"], i + 1);
        EXPECT_EQ(packets[i]["reflector_tx_count"], i + 1);
    }
    const auto sessions = of_type(objects, "session");
    ASSERT_EQ(sessions.size(), 1u);
    // The span runs from packet 1 with counts of 2 to packet 4 with counts of 5, which is 5 - 2 =
    // 3 packets on both sides and no loss. The lost reply to packet 0 lies before the span and is
    // not in it.
    EXPECT_EQ(sessions[0]["reflector_counters"], (nlohmann::json{{"packets", 3}, {"fw_lost", 0}, {"sw_lost", 0}}));
}

TEST(ClientStamp, ExtensionOptionsRefusedWithAReason) {
    struct Row {
        std::vector<std::string> args;
        // What standard error must begin with. A newline at the end pins the whole line, and
        // without one only its beginning is fixed.
        std::string line;
    };
    // Location takes 48 octets, so the shortest packet is 44 + 48 = 92 and 91 is too short.
    // Lengths 93 to 95 leave 1 to 3 octets over, fewer than the 4 that a padding TLV needs for its
    // header.
    const Row rows[] = {
        {{"--stamp-tlv", "location"}, "--stamp-tlv needs --stamp\n"},
        {{"--stamp", "--stamp-tlv", "nat"}, "--stamp-tlv nat refused: not one of location, timestamp-info"},
        {{"--stamp", "--stamp-tlv", "cos=64"}, "--stamp-tlv cos=64 refused: cos takes a DSCP from 0 to 63"},
        {{"--stamp", "--stamp-ssid", "0"}, "--stamp-ssid 0 refused: 1 to 65535\n"},
        {{"--padding", "zero"}, "--padding needs --stamp\n"},
        {{"--stamp", "--padding", "ones"}, "--padding ones refused: random or zero\n"},
        {{"--stamp", "--stamp-tlv", "location", "-l", "91"}, "-l 91 refused with --stamp: the asked TLVs need 92 octets\n"},
        {{"--stamp", "--stamp-tlv", "location", "-l", "94"},
         "-l 94 refused with --stamp: no room for an Extra Padding TLV after the 92 octets of the TLVs (93 to 95)\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        // --stamp is left to the rows, because two of them check what happens without it.
        std::vector<std::string> args = {"-s", "127.0.0.1"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const StampOutcome outcome = run_stamp_client({}, args);
        EXPECT_EQ(outcome.run.status, 1);
        EXPECT_EQ(outcome.run.err.rfind(row.line, 0), 0u) << outcome.run.err;
        EXPECT_TRUE(outcome.requests.empty());
    }
}

// The client is started directly and not through run_stamp_client, since the signal has to fall
// while packets are still being exchanged.
TEST(ClientStamp, StopSignalEndsTheSessionWithItsReport) {
    std::string error;
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    scripted::ScriptedReflector reflector;
    ASSERT_TRUE(reflector.start({}, &error)) << error;
    harness::ProgramRun client;
    ASSERT_TRUE(client.start(harness::staged_binary(CLIENT_BINARY),
                             {"--stamp", "-s", "127.0.0.1", "-n", "2", "-m", "1000", "-i", "20", "-v", "--json"}, {},
                             &error))
        << error;
    // The text is the number 5 in both sequence columns. By then packets 0 to 5 have been printed,
    // which gives the lower bound of 6 below; a signal sent without this wait could come before
    // the first packet.
    ASSERT_TRUE(client.wait_for_err("\t,   5\t,   5\t, ", 10000ms)) << client.err();
    kill(client.pid(), SIGINT);
    int status = -1;
    ASSERT_TRUE(client.wait_exit(20000ms, &status));
    const std::size_t received = reflector.finish().size();
    // 128 + 2, the usual exit status for a program stopped by SIGINT.
    EXPECT_EQ(status, 130);
    const std::size_t reflected = metric_columns(client.err()).size();
    EXPECT_GE(reflected, 6u);
    // The total is the number of packets reflected, so a packet cut off in flight is reported
    // neither as sent nor as lost.
    EXPECT_TRUE(harness::without_summaries(client.err())
                    .ends_with("RT Lost packets: 0/" + std::to_string(reflected) + ",  RT Loss Ratio: 0.00%\n"))
        << client.err();
    EXPECT_GE(received, reflected);  // the packet in flight may have arrived
    // Without --paced the client has at most one packet outstanding, so the reflector can be ahead
    // of the report by one and no more.
    EXPECT_LE(received, reflected + 1);
    const std::vector<nlohmann::json> objects = json_lines(client.out());
    ASSERT_EQ(of_type(objects, "session").size(), 1u);  // the second session never started
    EXPECT_EQ(of_type(objects, "session")[0]["interrupted"], true);
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ(objects.back()["signal"], SIGINT);
    EXPECT_EQ(objects.back()["exit_status"], 130);
}

}  // namespace

namespace {

// What happens on the path, named by the client and reflected in its exit:
// a send a local firewall refuses counts as lost (the round-trip loss is
// never below the forward loss), a packet dropped on the way in is forward
// loss, and a closed port draws an ICMP port unreachable that ends the
// session at once (no wait for each packet, no firewall hint).
TEST(ClientStamp, PathFaultsAreNamedAndSetTheExit) {
    // The exit status depends on whether anything came back: one loss in five still gives 0, while
    // the closed port, with no reflection at all, gives 1.
    const struct {
        const char *name;
        bool reflector;
        // The struct has no name, so the table reaches these constants through rows[0]. Only the
        // constant is used there, not the element, which is not yet initialized at that point.
        enum { kNone, kDropOut, kDropIn } filter;
        int status;
        std::vector<std::string> err_parts;
        std::vector<std::string> text_parts;  // of the report lines (standard error with --json)
        // A send that fails is in both of the first two counts. A packet dropped on its way in is
        // in rt_lost only, as its send succeeded.
        uint32_t rt_lost, send_failures, port_unreachable;
    } rows[] = {
        {"dropped on the way out", true, rows[0].kDropOut, 0, {"Error sending test packet: Operation not permitted\n"},
         {"RT Lost packets: 1/5,  RT Loss Ratio: 20.00%\nFW Lost packets: 1/5,  FW Loss Ratio: 20.00%\n",
          "5 packets (1 send failed), 4 reflected, 1 lost (20.00%): forward 1 (20.00%), backward 0 (0.00%)\n"},
         1, 1, 0},
        {"dropped on the way in", true, rows[0].kDropIn, 0, {},
         {"RT Lost packets: 1/5,  RT Loss Ratio: 20.00%\nFW Lost packets: 1/5,  FW Loss Ratio: 20.00%\n"}, 1, 0, 0},
        {"closed port", false, rows[0].kNone, 1,
         {"127.0.0.1 port 862: port unreachable (ICMP)\n", "No reflection came back in session 0\n"},
         {"ICMP errors: 1 port unreachable\nThe session ended at once: port unreachable\n"}, 1, 0, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        ASSERT_TRUE(harness::enter_private_network(&error)) << error;
        harness::PacketFilter filter;
        if (row.filter != row.kNone) {
            // The filter is installed after the private network has been entered, so that it acts
            // there, and before the client starts, so that it already sees the first packet.
            ASSERT_TRUE(filter.install(&error)) << error;
            ASSERT_TRUE(row.filter == row.kDropOut ? filter.drop_outgoing(862, 0, 3, &error)
                                                   : filter.drop(harness::PacketFilter::Port::kDestination, 862, 0, 3,
                                                                 &error))
                << error;
        }
        scripted::ScriptedReflector reflector;
        if (row.reflector) {
            ASSERT_TRUE(reflector.start({}, &error)) << error;
        }
        const harness::Finished run =
            harness::run_to_exit(harness::staged_binary(CLIENT_BINARY),
                                 {"--stamp", "-s", "127.0.0.1", "-m", "5", "--timeout", "1000", "--json"}, {}, 30000ms);
        if (row.reflector) {
            reflector.finish();
        }
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, row.status) << run.err;
        for (const std::string &part : row.err_parts) {
            EXPECT_NE(run.err.find(part), std::string::npos) << part << "\n" << run.err;
        }
        for (const std::string &part : row.text_parts) {
            EXPECT_NE(run.err.find(part), std::string::npos) << part << "\n" << run.err;
        }
        EXPECT_EQ(run.err.find("firewall"), std::string::npos) << run.err;
        // The closed-port session has no reflection to average, and a division of zero by zero
        // would be printed as nan.
        EXPECT_EQ(run.err.find("nan"), std::string::npos) << run.err;
        const std::vector<nlohmann::json> sessions = of_type(json_lines(run.out), "session");
        ASSERT_EQ(sessions.size(), 1u) << run.out;
        EXPECT_EQ(sessions[0]["rt_lost"], row.rt_lost);
        EXPECT_EQ(sessions[0]["send_failures"], row.send_failures);
        // get<uint32_t>() throws on null, so the two losses are compared only where the forward
        // loss is known.
        if (!sessions[0]["fw_lost"].is_null()) {
            EXPECT_GE(sessions[0]["rt_lost"].get<uint32_t>(), sessions[0]["fw_lost"].get<uint32_t>());
        }
        EXPECT_EQ(sessions[0]["icmp_errors"]["port_unreachable"], row.port_unreachable);
        if (row.port_unreachable != 0) {
            EXPECT_EQ(sessions[0]["ended_by"], "port unreachable");
            // At once: the first packet's error ends it, no further packet is sent.
            EXPECT_EQ(sessions[0]["packets"], 1) << sessions[0];
        } else {
            EXPECT_TRUE(sessions[0]["ended_by"].is_null());
        }
    }
}

}  // namespace
