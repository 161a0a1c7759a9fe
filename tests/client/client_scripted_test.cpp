// The real client against a scripted TWAMP server in a private network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/error_estimate.h"
#include "common/request_address.h"
#include "tests/client/client_output.h"
#include "tests/client/scripted_server.h"
#include "tests/harness/packet_filter.h"
#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"
#include "tests/harness/text.h"

namespace {

using namespace std::chrono_literals;
using client_output::json_lines;
using client_output::lines_of;
using client_output::of_type;
using client_output::placeholder;
using scripted::Fate;
using scripted::Script;

// Both ends of one run: what the client printed and returned, and what the server received from
// it. The tests compare one with the other, for example a printed port with the port the server
// saw.
struct Outcome {
    harness::Finished run;
    scripted::Record record;
};

// The server must listen before the client starts, and its record is collected after the client
// has ended, so it is complete. The set-up checks are EXPECT because the function returns a value:
// a failed one is reported and the run still goes on. The last check demands that the server
// itself noted no trouble, so a test need not repeat it. Tests that need the client's pid, send
// signals or use a terminal start the client themselves.
Outcome run_client(const Script &script, const std::vector<std::string> &args, harness::RunOptions options = {}) {
    std::string error;
    EXPECT_TRUE(harness::enter_private_network(&error)) << error;
    scripted::ScriptedServer server;
    EXPECT_TRUE(server.start(script, &error)) << error;
    Outcome outcome;
    outcome.run = harness::run_to_exit(harness::staged_binary(CLIENT_BINARY), args, options, 30000ms);
    outcome.record = server.finish();
    EXPECT_TRUE(outcome.run.exited) << outcome.run.err;
    EXPECT_EQ(outcome.record.trouble, "");
    return outcome;
}

// Copies the raw octets of a message field into a vector, which the test framework can compare and
// print. Multi-octet fields are seen in wire order, without conversion. The length may run over
// several neighbouring fields of one message, and the caller keeps it within that message.
std::vector<uint8_t> octets_of(const void *field, std::size_t length) {
    const auto *start = static_cast<const uint8_t *>(field);
    return std::vector<uint8_t>(start, start + length);
}

// Per-packet metric lines by sender number: the Rcv# column of each.
std::vector<std::pair<int, int>> metric_lines(const std::string &err) {
    // The whole line must match, so placeholders of lost packets, session headers and loss lines
    // are passed over. The first number is skipped, the next two are the sender's number and the
    // Rcv# column: a line with 3 and then 4 there gives the pair {3, 4}. The pairs keep the order
    // of printing, which the tests compare as well.
    static const std::regex line(R"(^\d+\t,\s+(\d+)\t,\s+(\d+)\t, \d+\t, \d+\t,   [YN]\t, .*)");
    std::vector<std::pair<int, int>> found;
    for (const std::string &text : lines_of(err)) {
        std::smatch match;
        if (std::regex_match(text, match, line)) {
            found.emplace_back(std::stoi(match[1]), std::stoi(match[2]));
        }
    }
    return found;
}

// Each row scripts one greeting and one ServerStart answer, and then checks the client's message
// and the Mode it chose. The modes are bit sets: 97 is 64 + 32 + 1, and 0x21 is 32 + 1. With -o
// the client adds bit 32 if the server offers it (row "agreed" answers 0x21) and leaves it out
// otherwise (row "not offered" answers 1).
TEST(ClientHandshake, GreetingAndServerStartOutcomes) {
    // An offer of 32 alone holds no security bit, so the client ends without an answer. An offer
    // of 2 does hold one, but not one this client is set to use: it then answers Mode 0 and still
    // reads the ServerStart, which is why that row expects two lines. setup_mode counts only in
    // rows where setup_sent is true.
    const struct {
        const char *name;
        Script script;
        std::vector<std::string> args;
        bool setup_sent;
        uint32_t setup_mode;
        std::string err;  // all of standard error, or its start when it ends with ": "
    } rows[] = {
        {"only bits above the security modes", {.modes = 32}, {}, false, 0,
         "The server does not support any usable Mode\n"},
        {"greeting cut before Modes", {.modes = 1, .greeting_length = 10}, {}, false, 0,
         "Error receiving Server Greeting: "},
        {"greeting split by TCP", {.modes = 1, .greeting_chunks = {5, 10, 30}, .start_accept = 4}, {}, true, 1,
         "Request failed: Cannot perform the request due to permanent resource limitations.\n"},
        {"no common mode", {.modes = 2, .start_accept = 3}, {}, true, 0,
         "The client and server do not support any usable Mode.\n"
         "Request failed: Some aspect of the request is not supported.\n"},
        // One security bit out of a full offer (RFC 4656 section 3.1).
        {"every mode offered", {.modes = 0x1FF, .start_accept = 1}, {"-a", "1"}, true, 1,
         "Request failed: Failure, reason unspecified.\n"},
        {"every mode offered, features asked", {.modes = 0x1FF, .start_accept = 1}, {"-a", "97"}, true, 97,
         "Request failed: Failure, reason unspecified.\n"},
        {"reflect octets agreed", {.modes = 0x21, .start_accept = 5}, {"-o", "5"}, true, 0x21,
         "Request failed: Cannot perform the request due to temporary resource limitations.\n"},
        {"reflect octets not offered", {.modes = 0x01, .start_accept = 2}, {"-o", "5"}, true, 1,
         "Request failed: Internal error.\n"},
        {"undefined accept code", {.modes = 1, .start_accept = 7}, {}, true, 1,
         "Request failed: Undefined failure\n"},
        {"no ServerStart", {.modes = 1, .close_after_greeting = true}, {}, false, 0,
         "Error Receiving Server Start: "},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"-s", "127.0.0.1"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const Outcome outcome = run_client(row.script, args);
        EXPECT_EQ(outcome.run.status, 1);
        EXPECT_EQ(outcome.run.out, "");
        // A message that ends in a colon is followed by a reason that the row does not fix. For
        // such rows the start of the text and the number of lines are compared, so a second
        // message would still be noticed.
        if (row.err.ends_with(": ")) {
            EXPECT_EQ(outcome.run.err.rfind(row.err, 0), 0u) << outcome.run.err;
            EXPECT_EQ(lines_of(outcome.run.err).size(), 1u) << outcome.run.err;
        } else {
            EXPECT_EQ(outcome.run.err, row.err);
        }
        EXPECT_EQ(outcome.record.got_setup, row.setup_sent);
        if (row.setup_sent) {
            EXPECT_EQ(ntohl(outcome.record.setup.Mode), row.setup_mode);
            // The 160 octets from KeyID on are the KeyID (80), the Token (64) and the Client-IV
            // (16). No row here uses a key, so all of them must be zero.
            EXPECT_EQ(octets_of(outcome.record.setup.KeyID, 160), std::vector<uint8_t>(160, 0));
        }
    }
}

// A server that falls silent at any control step, answers with octets that
// are no greeting, sits behind a black hole, or goes away mid-test: the
// client never hangs, names the step, and exits with status 1.
TEST(ClientControlDeadlines, EveryStepHasItsDeadline) {
    // The Modes field of a greeting is at octets 12 to 15, and in this banner those are the
    // characters "er_1". The banner has 20 octets, fewer than a whole greeting of 64, so the
    // client has to judge it before a full greeting has arrived.
    const std::string banner = "SSH-2.0-Banner_1.0\r\n";
    // The 7 octets of the garbage row end before the Modes field, so nothing can be decided from
    // them and the client waits for its deadline, then tells how many octets came. A Stop-Sessions
    // is expected in just one row, the silence before the Start-ACK, because there the client had
    // already asked the sessions to start.
    const struct {
        const char *name;
        Script script;
        bool black_hole;
        std::vector<std::string> args;
        std::string err_end;  // how standard error ends
        bool stop_sent;
    } rows[] = {
        {"black hole", {}, true, {}, "No connection to 127.0.0.1 within 1 s\n", false},
        {"silent before the greeting", {.silent_at = scripted::SilentAt::kGreeting}, false, {},
         "No ServerGreeting from 127.0.0.1 within 1 s\n", false},
        // Text where a greeting has Modes: at once, not after the deadline.
        {"a banner", {.greeting_octets = std::vector<uint8_t>(banner.begin(), banner.end())}, false, {},
         "Not a TWAMP server at 127.0.0.1:862: it sent \"SSH-2.0-Banner_1.0\", which cannot be a ServerGreeting\n",
         false},
        {"garbage", {.greeting_octets = std::vector<uint8_t>(7, 0xFF)}, false, {},
         "No ServerGreeting from 127.0.0.1 within 1 s: received 7 octets that are not a ServerGreeting\n", false},
        {"silent before the ServerStart", {.silent_at = scripted::SilentAt::kServerStart}, false, {},
         "No ServerStart from 127.0.0.1 within 1 s\n", false},
        {"silent before the Accept-Session", {.silent_at = scripted::SilentAt::kAcceptSession}, false, {},
         "No Accept-Session from 127.0.0.1 within 1 s\n", false},
        {"silent before the Start-ACK", {.silent_at = scripted::SilentAt::kStartAck}, false, {},
         "No Start-ACK from 127.0.0.1 within 1 s\n", true},
        // Mid-test: the packets whose fate is known are reported, nothing more is sent.
        {"closed mid-test", {.close_after_packets = 3}, false, {"-m", "100", "-i", "10"},
         "The server closed the control connection\n", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        ASSERT_TRUE(harness::enter_private_network(&error)) << error;
        harness::PacketFilter filter;
        if (row.black_hole) {
            ASSERT_TRUE(filter.install(&error) && filter.drop_tcp(862, &error)) << error;
        }
        // One second keeps the silent rows short, and it is the "within 1 s" of the expected
        // messages. The row's own options come after it.
        std::vector<std::string> args = {"-s", "127.0.0.1", "--control-timeout", "1"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Outcome outcome;
        // The outcome's record stays at its defaults in this row, so the check for Stop-Sessions
        // below still holds.
        if (row.black_hole) {  // no server: nothing may ever answer
            outcome.run = harness::run_to_exit(harness::staged_binary(CLIENT_BINARY), args, {}, 30000ms);
            ASSERT_TRUE(outcome.run.exited);
        } else {
            outcome = run_client(row.script, args);
        }
        EXPECT_EQ(outcome.run.status, 1);
        EXPECT_TRUE(outcome.run.err.ends_with(row.err_end)) << outcome.run.err;
        // Exactly one line: a step that fails must not set off further messages from the steps
        // after it.
        EXPECT_EQ(lines_of(outcome.run.err).size(), 1u) << outcome.run.err;
        EXPECT_EQ(outcome.record.got_stop, row.stop_sent);
        if (row.script.close_after_packets != 0) {
            // The run fails, yet the report of what was measured so far is still on standard
            // output. The last line must be the round-trip loss line, without a forward or
            // backward split after it.
            const std::vector<std::string> lines = lines_of(harness::without_summaries(outcome.run.out));
            ASSERT_FALSE(lines.empty());
            std::smatch counts;
            ASSERT_TRUE(std::regex_match(lines.back(), counts, std::regex(R"(RT Lost packets: 0/(\d+),  .*)")))
                << outcome.run.out;
            // The server closes after 3 packets, but the reply to the last of them may or may not
            // have been taken by then, so 2 is the lower limit. The upper limit of 10, out of 100
            // packets asked for, shows that the client did not run on.
            EXPECT_GE(std::stoul(counts[1]), 2u);
            EXPECT_LT(std::stoul(counts[1]), 10u);
            EXPECT_LE(outcome.record.packets.size(), 10u);  // it stopped sending at once
        } else {
            EXPECT_EQ(outcome.run.out, "");
        }
    }
}

// A control step that fails says what happened: a server that is full or
// refuses this client, a peer that is no TWAMP server, a key the server did
// not take, and the host and port that could not be reached.
TEST(ClientDiagnostics, ControlFailuresNameWhatHappened) {
    const std::string http = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    const std::string keys_dir = harness::make_temp_dir("pathecho-keys");
    // The client runs as an unprivileged user, so the key file is handed to that user and closed
    // to others; left with the test's own user, mode 0600 would keep the client out.
    const std::string keys = keys_dir + "/keys";
    // The stream is a temporary object: it is flushed and closed at the end of this statement, so
    // the file is complete before its owner and mode change.
    std::ofstream(keys) << "client-1 not-the-servers-secret\n";
    ASSERT_EQ(chown(keys.c_str(), harness::kUnprivilegedId, harness::kUnprivilegedId), 0);
    ASSERT_EQ(chmod(keys.c_str(), 0600), 0);
    // The same Accept value 1 occurs in two rows with different messages. After a Token was sent
    // (-a 2 with a key file) the client adds the hint about a wrong key; in mode 1 no key is
    // involved and the hint would mislead. The scripted server refuses by script, so the content
    // of the key file does not decide the outcome. The IPv6 row checks the brackets that keep
    // address and port apart.
    const struct {
        const char *name;
        std::optional<Script> script;  // none: nothing listens
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {"a greeting offering no mode", Script{.modes = 0}, {"-s", "127.0.0.1"},
         "The server does not support any usable Mode: its greeting offers no mode, so it is at its connection "
         "limit or refuses this client\n"},
        {"an HTTP reply", Script{.greeting_octets = std::vector<uint8_t>(http.begin(), http.end())},
         {"-s", "127.0.0.1"},
         "Not a TWAMP server at 127.0.0.1:862: it sent \"HTTP/1.1 400 Bad Request\", which cannot be a "
         "ServerGreeting\n"},
        {"Accept 1 after the Token", Script{.modes = kModeAuthenticated, .start_accept = kFailure},
         {"-s", "127.0.0.1", "-a", "2", "--key-file", keys},
         "Request failed: Failure, reason unspecified. After the Token, this suggests a wrong passphrase or key (or "
         "a KeyID the server does not know)\n"},
        {"Accept 1 in mode 1", Script{.start_accept = kFailure}, {"-s", "127.0.0.1"},
         "Request failed: Failure, reason unspecified.\n"},
        {"nothing listens", std::nullopt, {"-s", "127.0.0.1"},
         "Error connecting to 127.0.0.1:862: Connection refused\n"},
        {"nothing listens on IPv6", std::nullopt, {"-6", "x", "-s", "::1"},
         "Error connecting to [::1]:862: Connection refused\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Outcome outcome;
        if (row.script) {
            outcome = run_client(*row.script, row.args);
        } else {
            // No server is started for these rows, so nothing listens on the port in the private
            // network and the connection is refused at once. The network has to be entered here
            // because run_client, which does so otherwise, is not used.
            std::string error;
            ASSERT_TRUE(harness::enter_private_network(&error)) << error;
            outcome.run = harness::run_to_exit(harness::staged_binary(CLIENT_BINARY), row.args, {}, 30000ms);
            ASSERT_TRUE(outcome.run.exited);
        }
        EXPECT_EQ(outcome.run.status, 1);
        EXPECT_EQ(outcome.run.out, "");
        EXPECT_EQ(outcome.run.err, row.err);
    }
}

// The server closes the control connection right after its StartACK: no
// figure means anything, and the client says so instead of printing "nan".
TEST(ClientHandshake, ServerGoneRightAfterTheStartAckSaysNothingWasMeasured) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        std::vector<std::string> args = {"-s", "127.0.0.1", "-m", "5", "--timeout", "500"};
        if (json) {
            args.push_back("--json");
        }
        const Outcome outcome = run_client({.close_after_start_ack = true}, args);
        EXPECT_EQ(outcome.run.status, 1);
        // With --json standard output holds JSON objects and the text lines move to standard
        // error, so the message is looked for where each form prints it.
        const std::string &text = json ? outcome.run.err : outcome.run.out;
        EXPECT_TRUE(std::regex_search(text, std::regex("(^|\n)Nothing was measured in session 0, reflector "
                                                       "127\\.0\\.0\\.1:\\d+: it ended before its first packet\n")))
            << text;
        EXPECT_TRUE(outcome.run.err.ends_with("The server closed the control connection\n")) << outcome.run.err;
        // A loss ratio or mean over no packets is 0 divided by 0, which would print as "nan". Both
        // streams are searched, and the latency line must be absent altogether.
        EXPECT_EQ(outcome.run.out.find("nan"), std::string::npos) << outcome.run.out;
        EXPECT_EQ(outcome.run.err.find("nan"), std::string::npos) << outcome.run.err;
        EXPECT_EQ(text.find("latency min/avr/max"), std::string::npos) << text;
        if (json) {
            const std::vector<nlohmann::json> sessions = of_type(json_lines(outcome.run.out), "session");
            ASSERT_EQ(sessions.size(), 1u);
            // With no packets the loss ratio has no value: the JSON says null, so that a reader
            // does not take 0 for a session without loss.
            EXPECT_EQ(sessions[0]["packets"], 0);
            EXPECT_TRUE(sessions[0]["rt_loss_ratio_pct"].is_null());
        }
    }
}

TEST(ClientHandshake, ServerGoneBeforeTheRequestEndsWithStatusOneNotSigpipe) {
    const Outcome outcome = run_client({.close_after_start = true}, {"-s", "127.0.0.1", "-n", "3"});
    EXPECT_EQ(outcome.run.status, 1);  // 128 + SIGPIPE would be 141
    // Which call notices the closed connection depends on timing: the send may fail, or it may
    // still succeed and the read of the answer fails. Either message is right, and the test
    // accepts both.
    EXPECT_TRUE(std::regex_search(outcome.run.err,
                                  std::regex("^\\[\\d+\\] Error (sending RequestTWSession message|"
                                             "receiving Accept-Session): ")))
        << outcome.run.err;
}

TEST(ClientSessions, RequestFieldsControlMessagesAndTestPacketOctets) {
    // The first session request is refused and the second accepted. Mode 0x21 is printed as 33 in
    // the session line, and the Server Octets 0x1234 as 4660.
    Script script{.modes = 0x21, .session_accepts = {kAspectNotSupported, kOK}, .server_octets = 0x1234};
    const Outcome outcome =
        run_client(script, {"-s", "127.0.0.1", "-n", "2", "-d", "46", "-o", "258", "-P", "20001", "-v"});
    // The refused first session is named, and makes the run a failure.
    ASSERT_EQ(outcome.run.status, 1) << outcome.run.err;
    EXPECT_NE(outcome.run.err.find(
                  "Session request 0 not measured: refused by the server: Some aspect of the request is not "
                  "supported.\n"),
              std::string::npos)
        << outcome.run.err;
    EXPECT_TRUE(outcome.run.err.ends_with("1 of 2 requested test sessions were not measured\n")) << outcome.run.err;
    const scripted::Record &record = outcome.record;

    ASSERT_EQ(record.requests.size(), 2u);
    // Both requests must carry the same values, since the client fills in the second one before or
    // after the refusal of the first without regard to it. Ports and addresses are in network byte
    // order.
    for (const RequestSession &req : record.requests) {
        EXPECT_EQ(req.Type, kRequestTWSession);
        EXPECT_EQ(req.IPVN, 4);
        EXPECT_NE(req.SenderPort, 0);
        EXPECT_EQ(ntohs(req.ReceiverPort), 20001);
        EXPECT_EQ(ntohl(req.SenderAddress), INADDR_LOOPBACK);
        EXPECT_EQ(ntohl(req.ReceiverAddress), INADDR_LOOPBACK);
        // A test packet without authentication has 14 octets before its padding (sequence number
        // 4, timestamp 8, error estimate 2), so 146 octets of padding make the 160 octets checked
        // further down.
        EXPECT_EQ(ntohl(req.PaddingLength), 146u);
        // The timeout is a 32-bit count of seconds followed by a 32-bit fraction: 10 seconds and
        // no fraction. Comparing octets also checks the byte order.
        EXPECT_EQ(octets_of(&req.Timeout, 8), (std::vector<uint8_t>{0, 0, 0, 10, 0, 0, 0, 0}));
        // The DSCP stands in the low six bits of the first octet: 46 is 0x2E.
        EXPECT_EQ(octets_of(&req.TypePDescriptor, 4), (std::vector<uint8_t>{0x2E, 0, 0, 0}));
        // 258 is 0x0102: its two octets differ, so a missing byte swap would give 513 and be
        // noticed.
        EXPECT_EQ(ntohs(req.OctetsToBeReflected), 258);
        EXPECT_EQ(ntohs(req.PadLenghtToReflect), 2);
        EXPECT_NE(req.StartTime.integer, 0u);
        EXPECT_EQ(req.ConfSender + req.ConfReceiver + req.SlotsNo + req.PacketsNo + req.MBZ3, 0u);
        // The unary plus turns each array into a pointer, so fields of different lengths fit one
        // pair type; sizeof still sees the array itself. The reserved fields, the session
        // identifier and the HMAC must all leave the client as zeros.
        for (const auto &[field, length] : {std::pair{+req.MBZ1, sizeof req.MBZ1}, {+req.MBZ2, sizeof req.MBZ2},
                                            {+req.SID, sizeof req.SID}, {+req.HMAC, sizeof req.HMAC}}) {
            EXPECT_EQ(octets_of(field, length), std::vector<uint8_t>(length, 0));
        }
    }

    ASSERT_TRUE(record.got_start);
    EXPECT_EQ(record.start.Type, kStartSessions);
    EXPECT_EQ(octets_of(record.start.MBZ, 31), std::vector<uint8_t>(31, 0));
    ASSERT_TRUE(record.got_stop);
    EXPECT_EQ(record.stop.Type, kStopSessions);
    EXPECT_EQ(record.stop.Accept, kOK);
    // Stop-Sessions counts the accepted sessions: 1, although 2 were requested.
    EXPECT_EQ(ntohl(record.stop.SessionsNo), 1u);

    // One packet to the accepted session, from the port its request announced.
    ASSERT_EQ(record.packets.size(), 1u);
    const scripted::TestPacket &packet = record.packets[0];
    ASSERT_EQ(record.session_ports.size(), 1u);
    EXPECT_EQ(packet.session_port, record.session_ports[0]);
    // Request 0 was refused, so the packet belongs to request 1 and has to come from the sender
    // port given there. It is the one packet of the run, with sequence number 0 in its first four
    // octets.
    EXPECT_EQ(packet.source_port, ntohs(record.requests[1].SenderPort));
    ASSERT_EQ(packet.octets.size(), 160u);
    EXPECT_EQ(std::vector<uint8_t>(packet.octets.begin(), packet.octets.begin() + 4), std::vector<uint8_t>(4, 0));
    // The estimate the kernel's clock state justifies, as this process reads it too.
    const uint16_t estimate = current_error_estimate();
    // The estimate is sent with its high octet first, at offsets 12 and 13, the end of the
    // 14-octet header.
    EXPECT_EQ(packet.octets[12], estimate >> 8);
    EXPECT_EQ(packet.octets[13], estimate & 0xFF);
    // The Server Octets come right after the header, at offsets 14 and 15. The remaining 160 - 16
    // = 144 octets are zeros.
    EXPECT_EQ(packet.octets[14], 0x12);
    EXPECT_EQ(packet.octets[15], 0x34);
    EXPECT_EQ(std::vector<uint8_t>(packet.octets.begin() + 16, packet.octets.end()), std::vector<uint8_t>(144, 0));

    const std::string session_line = "#Session \t0, Sender  \t127.0.0.1:" + std::to_string(packet.source_port) +
                                     ", Receiver \t127.0.0.1:" + std::to_string(packet.session_port) +
                                     ", Mode: 33\n";
    EXPECT_NE(outcome.run.err.find(session_line), std::string::npos) << outcome.run.err;
    EXPECT_NE(outcome.run.err.find("SID: 0xA0A1A2A3.A4A5A6A7.A8A9AAAB.ACADAEAF \n"), std::string::npos);
    EXPECT_NE(outcome.run.err.find("Octets to be reflected: 258, Reflected octets: 258, Server Octets: 4660\n"),
              std::string::npos);
    // The TOS octet holds the DSCP in its upper six bits: 46 * 4 = 184.
    EXPECT_NE(outcome.run.err.find("Nb of Packets \t1, Packet length \t160, DSCP \t46, TOS \t184\n"),
              std::string::npos);
    EXPECT_EQ(metric_lines(outcome.run.err), (std::vector<std::pair<int, int>>{{0, 0}}));
    EXPECT_NE(outcome.run.out.find("Sending Stop-Sessions for all active ports...\n"), std::string::npos);
    // Jitter is the difference between two round trips, and a single packet has none: the summary
    // line shows dashes, while the list entry of the packet shows 0.00. The trailing $ makes the
    // Stop-Sessions line the last one.
    EXPECT_TRUE(std::regex_search(harness::without_summaries(outcome.run.out),
                                  std::regex("jitter  min/avr/max      -      -      -\n0\t[0-9.]+\t0\\.00\n"
                                             "RT Lost packets: 0/1,  RT Loss Ratio: 0\\.00%\n"
                                             "Sending Stop-Sessions for all active ports\\.\\.\\.\n$")))
        << outcome.run.out;
}

// Two runs. The first uses all of the 0x61 bits (64 + 32 + 1) and receives an Accept-Session in
// two parts, which the client has to put together. The second has both of its sessions refused.
TEST(ClientSessions, SymmetricalModeSplitAcceptSessionAndAllRefused) {
    Script script{.modes = 0x61, .split_accept = true, .server_octets = 0x1234};
    const Outcome symmetrical = run_client(script, {"-s", "127.0.0.1", "-a", "97", "-o", "1"});
    ASSERT_EQ(symmetrical.run.status, 0) << symmetrical.run.err;
    ASSERT_EQ(symmetrical.record.requests.size(), 1u);
    // In symmetrical mode 27 zero octets follow the 14-octet header, so that the packet is as long
    // as its reflection. The padding starts at octet 41, and 41 + 119 gives 160 octets again.
    EXPECT_EQ(ntohl(symmetrical.record.requests[0].PaddingLength), 119u);
    ASSERT_EQ(symmetrical.record.packets.size(), 1u);
    const std::vector<uint8_t> &octets = symmetrical.record.packets[0].octets;
    EXPECT_EQ(symmetrical.record.packets[0].session_port, symmetrical.record.session_ports.at(0));
    // The Server Octets open the padding and therefore move from offset 14 to 41. Octet 14 has to
    // be zero now, which shows that they were not left at the old place as well.
    EXPECT_EQ(octets.at(41), 0x12);
    EXPECT_EQ(octets.at(42), 0x34);
    EXPECT_EQ(octets.at(14), 0);
    EXPECT_EQ(symmetrical.run.err, "Octets to be reflected: 1, Reflected octets: 1, Server Octets: 4660\n");
    EXPECT_NE(symmetrical.run.out.find("RT Lost packets: 0/1,  RT Loss Ratio: 0.00%\n"), std::string::npos);

    const Outcome refused = run_client({.session_accepts = {kFailure, kFailure}}, {"-s", "127.0.0.1", "-n", "2"});
    EXPECT_EQ(refused.run.status, 1);
    EXPECT_EQ(refused.run.out, "");
    // The whole of standard error is compared: one line for each refused request and then the
    // total, with nothing in between.
    EXPECT_EQ(refused.run.err,
              "Session request 0 not measured: refused by the server: Failure, reason unspecified.\n"
              "Session request 1 not measured: refused by the server: Failure, reason unspecified.\n"
              "2 of 2 requested test sessions were not measured\n");
    EXPECT_EQ(refused.record.requests.size(), 2u);
    // With no accepted session there is nothing to start or stop, so neither message may reach the
    // server, nor any test packet.
    EXPECT_FALSE(refused.record.got_start);
    EXPECT_FALSE(refused.record.got_stop);
    EXPECT_TRUE(refused.record.packets.empty());
}

TEST(ClientSessions, Ipv6RequestCarriesVersionSixAndBothAddresses) {
    // The server has to listen in the address family the client connects with, so the script asks
    // for IPv6 too.
    const Outcome outcome = run_client({.family = AF_INET6}, {"-6", "x", "-s", "::1", "-m", "2", "-v"});
    ASSERT_EQ(outcome.run.status, 0) << outcome.run.err;
    // An address with a port: the IPv6 one in brackets.
    EXPECT_TRUE(std::regex_search(outcome.run.err, std::regex("#Session \t0, Sender  \t\\[::1\\]:\\d+, Receiver \t"
                                                              "\\[::1\\]:\\d+, Mode: 1\n")))
        << outcome.run.err;
    EXPECT_NE(outcome.run.out.find("--- session 0, reflector [::1]:"), std::string::npos) << outcome.run.out;
    ASSERT_EQ(outcome.record.requests.size(), 1u);
    const RequestSession &req = outcome.record.requests[0];
    // The version field tells the server how to read the address fields of the request. Both
    // addresses must be the IPv6 loopback, on the sender's and on the receiver's side.
    EXPECT_EQ(req.IPVN, 6);
    const in6_addr sender = request_sender_address6(&req);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&sender));
    const in6_addr receiver = request_receiver_address6(&req);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&receiver));
    EXPECT_NE(outcome.run.out.find("Received ServerStart at Client ::1\n"), std::string::npos) << outcome.run.out;
    // Two packets were asked for; the server's count and the client's loss line have to agree on
    // them.
    EXPECT_EQ(outcome.record.packets.size(), 2u);
    EXPECT_NE(outcome.run.out.find("RT Lost packets: 0/2,  RT Loss Ratio: 0.00%\n"), std::string::npos);
}

TEST(ClientLoss, ForwardLossOfTheThirdPacketLinesInPrintedOrder) {
    harness::RunOptions merged;
    merged.merge_output = true;
    // Fates go by packet in sending order, starting at 0, and packets beyond the list are
    // reflected: here packets 3 and 4 come back.
    Script script{.fates = {Fate::kReflect, Fate::kReflect, Fate::kLoseForward}};
    const Outcome outcome = run_client(script, {"-s", "127.0.0.1", "-m", "5"}, merged);
    ASSERT_EQ(outcome.run.status, 0) << outcome.run.out;
    // Standard error (the placeholder) and standard output share one file:
    // the lines come in the order they were printed.
    EXPECT_TRUE(std::regex_search(outcome.run.out, placeholder(2))) << outcome.run.out;
    // Packets 0, 1, 3 and 4 came back with reflector numbers 0, 1, 2 and 3. The last sender number
    // is one ahead of the reflector's, so one packet never arrived there: forward loss 1 of 5. The
    // backward ratio has the 4 packets that did arrive as its base.
    const std::string final_lines =
        "RT Lost packets: 1/5,  RT Loss Ratio: 20.00%\n"
        "FW Lost packets: 1/5,  FW Loss Ratio: 20.00%\n"
        "SW Lost packets: 0/4,  SW Loss Ratio: 0.00%\n";
    const std::string report = harness::without_summaries(outcome.run.out);
    ASSERT_TRUE(report.ends_with(final_lines)) << outcome.run.out;
    const std::vector<std::string> lines = lines_of(report);
    // The six are the placeholder of packet 2, the latency line, the jitter line and the three
    // loss lines. The placeholder comes first because it is printed during the session, the others
    // at its end.
    ASSERT_EQ(lines.size(), 6u) << outcome.run.out;
    // The summary after them: the loss each way, the round trip, the one-way delays.
    EXPECT_TRUE(std::regex_search(outcome.run.out,
                                  std::regex("SW Loss Ratio: 0\\.00%\n--- session 0, reflector 127\\.0\\.0\\.1:\\d+ ---\n"
                                             "5 packets, 4 reflected, 1 lost \\(20\\.00%\\): forward 1 \\(20\\.00%\\), "
                                             "backward 0 \\(0\\.00%\\)\n"
                                             "round trip min/mean/max/stddev [0-9.]+/[0-9.]+/[0-9.]+/[0-9.]+ ms, "
                                             "p50/p90/p99 [0-9.]+/[0-9.]+/[0-9.]+ ms\n"
                                             "one-way forward min/mean/max -?[0-9.]+/-?[0-9.]+/-?[0-9.]+ ms, "
                                             "backward -?[0-9.]+/-?[0-9.]+/-?[0-9.]+ ms.*\n$")))
        << outcome.run.out;
    EXPECT_TRUE(std::regex_search(lines[0] + "\n", placeholder(2)));
    EXPECT_EQ(lines[1].rfind("latency min/avr/max ", 0), 0u);
    EXPECT_EQ(lines[2].rfind("jitter  min/avr/max ", 0), 0u);
}

TEST(ClientLoss, BackwardLossOfTheThirdReflection) {
    // This time the reflector did receive packet 2 and gave it number 2, so packets 3 and 4 come
    // back as 3 and 4. Sender and reflector numbers stay level, which tells the client that the
    // loss was on the way back: forward 0 of 5, backward 1 of 5.
    Script script{.fates = {Fate::kReflect, Fate::kReflect, Fate::kLoseBackward}};
    const Outcome outcome = run_client(script, {"-s", "127.0.0.1", "-m", "5"});
    ASSERT_EQ(outcome.run.status, 0) << outcome.run.err;
    EXPECT_TRUE(harness::without_summaries(outcome.run.out)
                    .ends_with("RT Lost packets: 1/5,  RT Loss Ratio: 20.00%\n"
                               "FW Lost packets: 0/5,  FW Loss Ratio: 0.00%\n"
                               "SW Lost packets: 1/5,  SW Loss Ratio: 20.00%\n"))
        << outcome.run.out;
    // Not verbose: the lost packet's placeholder is the only per-packet line.
    EXPECT_EQ(lines_of(outcome.run.err).size(), 1u) << outcome.run.err;
    EXPECT_TRUE(std::regex_search(outcome.run.err, placeholder(2))) << outcome.run.err;
    EXPECT_EQ(outcome.record.packets.size(), 5u);
}

TEST(ClientLoss, TenthPacketLostGivesTheTenPacketReportAndTheSameFinalOne) {
    // Nine reflections and then the loss of packet 9. No later reflection exists whose reflector
    // number could tell on which way the packet was lost, so the split leaves it out.
    Script script{.fates = std::vector<Fate>(9, Fate::kReflect)};
    script.fates.push_back(Fate::kLoseForward);
    const Outcome outcome = run_client(script, {"-s", "127.0.0.1", "-m", "10"});
    ASSERT_EQ(outcome.run.status, 0) << outcome.run.err;
    // Lost after the last reflection: RT only, and the span is packets 0 to 8.
    const std::string report =
        "RT Lost packets: 1/10,  RT Loss Ratio: 10.00%\n"
        "FW Lost packets: 0/9,  FW Loss Ratio: 0.00%\n"
        "SW Lost packets: 0/9,  SW Loss Ratio: 0.00%\n";
    const std::string out = harness::without_summaries(outcome.run.out);
    const std::vector<std::string> lines = lines_of(out);
    // Eight lines: the three loss lines printed after ten packets, then latency and jitter, then
    // the same three loss lines as the final report.
    ASSERT_EQ(lines.size(), 8u) << outcome.run.out;
    EXPECT_TRUE(out.starts_with(report)) << outcome.run.out;
    EXPECT_EQ(lines[3].rfind("latency min/avr/max ", 0), 0u);
    EXPECT_EQ(lines[4].rfind("jitter  min/avr/max ", 0), 0u);
    EXPECT_TRUE(out.ends_with(report)) << outcome.run.out;
    EXPECT_TRUE(std::regex_search(outcome.run.err, placeholder(9))) << outcome.run.err;
}

TEST(ClientLoss, LateWrongPortAndDuplicateReflectionsAreNotTakenForOthers) {
    // The datagram from the wrong port uses up reflector number 3, so from packet 3 on the
    // reflector's numbers are one ahead of the sender's, and packet 5 comes back as number 6. The
    // forward loss must still be 0 and not fall below it. Packet 1, whose reply came too late,
    // counts as the single loss of the 6: 1 / 6 = 16.67%, on the backward side.
    Script script{.fates = {Fate::kReflect, Fate::kLate, Fate::kReflect, Fate::kWrongPortFirst, Fate::kDuplicate,
                            Fate::kEmptyFirst}};
    const Outcome outcome = run_client(script, {"-s", "127.0.0.1", "-m", "6", "-v"});
    ASSERT_EQ(outcome.run.status, 0) << outcome.run.err;
    // Reflector numbers: 0, late 1, 2, wrong port 3, 4, duplicate 5 twice, 6
    // after an empty datagram that must not end the wait.
    EXPECT_EQ(metric_lines(outcome.run.err), (std::vector<std::pair<int, int>>{{0, 0}, {2, 2}, {3, 4}, {4, 5}, {5, 6}}))
        << outcome.run.err;
    EXPECT_TRUE(std::regex_search(outcome.run.err, placeholder(1))) << outcome.run.err;
    // Each datagram not taken is named after the loss lines.
    EXPECT_TRUE(harness::without_summaries(outcome.run.out)
                    .ends_with("RT Lost packets: 1/6,  RT Loss Ratio: 16.67%\n"
                               "FW Lost packets: 0/6,  FW Loss Ratio: 0.00%\n"
                               "SW Lost packets: 1/6,  SW Loss Ratio: 16.67%\n"
                               "Discarded: 1 late reply (after its packet's timeout)\n"
                               "Discarded: 1 duplicate reply\n"
                               "Discarded: 1 datagram from the wrong source (not the reflector's test port)\n"
                               "Discarded: 1 datagram too short to be a reply\n"
                               "Sending Stop-Sessions for all active ports...\n"))
        << outcome.run.out;
    // The verbose list: reflected packets only.
    EXPECT_TRUE(std::regex_search(outcome.run.out, std::regex("\n0\t[0-9.]+\t[0-9.]+\n2\t[0-9.]+\t[0-9.]+\n3\t[0-9.]+"
                                                              "\t[0-9.]+\n4\t[0-9.]+\t[0-9.]+\n5\t[0-9.]+\t0\\.00\n")))
        << outcome.run.out;
}

// Paced: a packet every 10 ms whatever the replies. A reflection overtaken
// by later ones still matches; one after its packet's timeout is late and the
// packet stays lost (a backward loss to the split); outcomes, lines and
// packet objects keep the sender's order.
TEST(ClientPaced, ReorderedLateDuplicateAndLostKeepEveryCountAndTheOrder) {
    Script script;
    script.fates = std::vector<Fate>(40, Fate::kReflect);
    script.fates[12] = Fate::kLoseForward;
    script.fates[20] = Fate::kDuplicate;
    script.fates[25] = Fate::kLoseBackward;
    // The list covers packets 0 to 7 and holds back two of them, by a time in milliseconds. A
    // packet is sent every 10 ms, so a hold of 25 ms lets the next two replies overtake, and 150
    // ms is beyond the timeout of 100 ms.
    script.hold_msec = std::vector<uint32_t>(8, 0);
    script.hold_msec[3] = 25;   // arrives after the reflections of 4 and 5
    script.hold_msec[7] = 150;  // after its 100 ms timeout
    const Outcome outcome =
        run_client(script, {"-s", "127.0.0.1", "-m", "40", "-i", "10", "--paced", "--timeout", "100", "-v", "--json"});
    ASSERT_EQ(outcome.run.status, 0) << outcome.run.err;
    // Reflector numbers follow the arrivals at the reflector: packet 12 never got one.
    std::vector<std::pair<int, int>> expected;
    for (int seq = 0; seq < 40; ++seq) {
        // Packets 7, 12 and 25 have no metric line. Packet 12 never reached the reflector, so the
        // numbers fall one behind after it: 13 comes back as 12. Packets 7 and 25 did reach it and
        // used up a number each, so the gap stays at one: 26 comes back as 25. The duplicate of
        // packet 20 does not move the numbers either.
        if (seq != 7 && seq != 12 && seq != 25) {
            expected.emplace_back(seq, seq < 12 ? seq : seq - 1);
        }
    }
    EXPECT_EQ(metric_lines(outcome.run.err), expected) << outcome.run.err;
    for (int lost : {7, 12, 25}) {
        EXPECT_TRUE(std::regex_search(outcome.run.err, placeholder(lost))) << lost;
    }
    // Three of 40 are lost: 7.50%. One of them on the way there, 1 / 40 = 2.50%. The other two,
    // the late one and the one lost on its way back, are measured against the 39 packets that
    // arrived: 2 / 39 = 5.13%.
    EXPECT_TRUE(harness::without_summaries(outcome.run.err)
                    .ends_with("RT Lost packets: 3/40,  RT Loss Ratio: 7.50%\n"
                               "FW Lost packets: 1/40,  FW Loss Ratio: 2.50%\n"
                               "SW Lost packets: 2/39,  SW Loss Ratio: 5.13%\n"
                               "Discarded: 1 late reply (after its packet's timeout)\n"
                               "Discarded: 1 duplicate reply\n"
                               "Sending Stop-Sessions for all active ports...\n"))
        << outcome.run.err;
    const std::vector<nlohmann::json> objects = json_lines(outcome.run.out);
    const std::vector<nlohmann::json> packets = of_type(objects, "packet");
    ASSERT_EQ(packets.size(), 40u);
    // Replies arrive out of order here, but the packet objects follow the sender's numbers without
    // a gap, lost packets included.
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i]["sequence"], i);
    }
    const std::vector<nlohmann::json> sessions = of_type(objects, "session");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["discarded"]["late"], 1);
    EXPECT_EQ(sessions[0]["discarded"]["duplicate"], 1);
    EXPECT_EQ(sessions[0]["rt_lost"], 3);
    EXPECT_EQ(sessions[0]["fw_lost"], 1);
    EXPECT_EQ(sessions[0]["sw_lost"], 2);
    EXPECT_EQ(sessions[0]["rt_loss_ratio_pct"], 7.5);
    EXPECT_EQ(sessions[0]["sw_loss_ratio_pct"].dump(), "5.1282");  // 2/39, to 4 decimals, no binary noise
    EXPECT_EQ(outcome.record.packets.size(), 40u);
}

// JSON numbers carry the digits their resolution has: every millisecond
// figure at most 6 decimals, every percentage at most 4.
void expect_resolution(const nlohmann::json &value, const std::string &key = "") {
    // Walks down nested objects and passes on each member's name, because the name decides how
    // many decimals are allowed. Integers, texts, nulls and arrays are left alone.
    if (value.is_object()) {
        for (const auto &[name, member] : value.items()) {
            expect_resolution(member, name);
        }
        return;
    }
    if (!value.is_number_float()) {
        return;
    }
    // dump writes the digits needed to read the same number back, so a value that was not rounded
    // shows up with a long tail such as 0.30000000000000004.
    const std::string text = value.dump();
    const std::size_t point = text.find('.');
    const std::size_t decimals = point == std::string::npos ? 0 : text.size() - point - 1;
    // An exponent would get around the count below: 1e-07 has no point and would pass as a number
    // with 0 decimals.
    EXPECT_EQ(text.find('e'), std::string::npos) << key << ": " << text;
    EXPECT_LE(decimals, key.ends_with("_pct") ? 4u : 6u) << key << ": " << text;
}

TEST(ClientPaced, IntervalReportsAndNumbersWithTheirResolution) {
    Script script;
    // 25 packets, 100 ms apart, with one report per second. Packet 3 is sent about 0.3 s after the
    // start, so its loss belongs to the first interval and the second one must show none.
    script.fates = std::vector<Fate>(25, Fate::kReflect);
    script.fates[3] = Fate::kLoseForward;
    const Outcome outcome = run_client(script, {"-s", "127.0.0.1", "-m", "25", "-i", "100", "--paced", "--timeout",
                                                "150", "--report-every", "1", "-v", "--json"});
    ASSERT_EQ(outcome.run.status, 0) << outcome.run.err;
    const std::vector<nlohmann::json> objects = json_lines(outcome.run.out);
    const std::vector<nlohmann::json> intervals = of_type(objects, "interval");
    // 2.5 s of sending: two whole seconds, then the last, partial one: every
    // packet is in exactly one interval.
    ASSERT_EQ(intervals.size(), 3u) << outcome.run.out;
    // The text form prints the same three intervals, on standard error because of --json.
    EXPECT_EQ(harness::count_of(outcome.run.err, "Interval "), 3) << outcome.run.err;
    uint64_t sent = 0;
    for (const nlohmann::json &interval : intervals) {
        // The sum over the intervals must come to exactly 25: a packet counted in two intervals,
        // or in none at a border, would change it.
        sent += interval["sent"].get<uint64_t>();
        EXPECT_LE(interval["rtt_ms"]["min"].get<double>(), interval["rtt_ms"]["p99"].get<double>());
        EXPECT_LE(interval["rtt_ms"]["p99"].get<double>(), interval["rtt_ms"]["max"].get<double>());
    }
    EXPECT_EQ(sent, 25u);
    // The last interval closes with the session and not at a full second, so it has to be shorter
    // than 1 s.
    EXPECT_LT(intervals[2]["end_s"].get<double>() - intervals[2]["start_s"].get<double>(), 1.0);
    EXPECT_EQ(intervals[0]["lost"], 1);
    EXPECT_EQ(intervals[1]["lost"], 0);
    // Each interval starts where the one before it ended, so there is neither a gap nor an
    // overlap.
    EXPECT_EQ(intervals[0]["end_s"], intervals[1]["start_s"]);
    EXPECT_EQ(intervals[1]["end_s"], intervals[2]["start_s"]);
    for (const nlohmann::json &object : objects) {
        expect_resolution(object);
    }
}

// The figures of a latency or jitter line.
std::vector<double> figures(const std::string &out, const std::string &prefix) {
    const auto at = out.find(prefix);
    std::vector<double> values(3, -1.0);
    if (at != std::string::npos) {
        std::istringstream in(out.substr(at + prefix.size()));
        in >> values[0] >> values[1] >> values[2];
    }
    return values;
}

// The reflection of packet 1 arrives while the client is stopped: the
// kernel's receive time, not the read after the resume, ends its round trip.
TEST(ClientTimestamps, ReflectionArrivingWhileStoppedIsStampedOnArrival) {
    std::string error;
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    Script script;
    // Packet 0 is reflected as usual; for packet 1 the server stops the client process while the
    // reflection is on its way.
    script.fates = {Fate::kReflect, Fate::kStopClient};
    scripted::ScriptedServer server;
    ASSERT_TRUE(server.start(script, &error)) << error;
    harness::ProgramRun client;
    // run_to_exit would come back only after the client's end, but the server needs the pid while
    // the client is running. Hence the client is started in the background here and its pid handed
    // over at once.
    ASSERT_TRUE(client.start(harness::staged_binary(CLIENT_BINARY), {"-s", "127.0.0.1", "-m", "2", "-v"}, {}, &error))
        << error;
    server.set_client_pid(client.pid());
    int status = -1;
    ASSERT_TRUE(client.wait_exit(30000ms, &status));
    EXPECT_EQ(server.finish().trouble, "");
    EXPECT_EQ(status, 0) << client.err();

    // NwRTD and IntD of packet 1's line, the 12th and 13th columns.
    static const std::regex line(R"(^\d+\t,\s+1\t,\s+1\t,(?:[^,]*,){8}\s*([-0-9.]+)\t,\s*([-0-9.]+)\t,.*)");
    // Without this flag the test would also pass if no line matched, for example after a change of
    // the columns.
    bool found = false;
    for (const std::string &text : lines_of(client.err())) {
        std::smatch match;
        if (std::regex_match(text, match, line)) {
            found = true;
            // The two columns are added so that it does not matter in which of them a pause would
            // show. If the round trip ended with the read after the resume, the sum would hold the
            // time the client was stopped; half of that time is the limit, which leaves room for a
            // slow machine.
            const double held_msec = std::stod(match[1]) + std::stod(match[2]);
            const double stop_msec = std::chrono::duration<double, std::milli>(scripted::kClientStop).count();
            EXPECT_LT(held_msec, stop_msec / 2) << text;
        }
    }
    EXPECT_TRUE(found) << client.err();
}

TEST(ClientStatistics, CoverEveryReflectedPacketBeyondAHundredAndSkipTheLostOne) {
    // Reflections of packets 0, 1 and 3 claim to have been sent 10, 12 and 9
    // seconds earlier than they were; packet 2 never reaches the reflector.
    Script script{.fates = {Fate::kReflect, Fate::kReflect, Fate::kLoseForward}, .added_delay_sec = {10, 12, 0, 9}};
    const Outcome outcome = run_client(script, {"-s", "127.0.0.1", "-m", "120", "-v"});
    ASSERT_EQ(outcome.run.status, 0) << outcome.run.err;
    const std::string &out = outcome.run.out;

    // The per-packet list: one line per reflected packet, 119 of them.
    std::vector<std::pair<int, double>> listed;
    // An entry is a packet number and two figures, divided by tabs; the pattern is tied to both
    // ends of the line, so the lines of the reports do not match.
    static const std::regex entry(R"(^(\d+)\t([0-9.]+)\t([0-9.]+)$)");
    for (const std::string &line : lines_of(out)) {
        std::smatch match;
        if (std::regex_match(line, match, entry)) {
            listed.emplace_back(std::stoi(match[1]), std::stod(match[2]));
        }
    }
    ASSERT_EQ(listed.size(), 119u) << out;
    // Packet 2 has no entry, so index 2 holds packet 3. The last packet, 119, is at index 118.
    EXPECT_EQ(listed[2].first, 3);
    EXPECT_EQ(listed.back().first, 119);
    // Index 1 is packet 1 with its 12 added seconds, which are at least 12000 ms.
    EXPECT_GE(listed[1].second, 12000.0);

    // Latency and jitter agree with the listed round trips (printed to 0.01).
    double sum = 0, jitter_sum = 0, jitter_min = 1e12, jitter_max = 0, latency_min = 1e12, latency_max = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        sum += listed[i].second;
        latency_min = std::min(latency_min, listed[i].second);
        latency_max = std::max(latency_max, listed[i].second);
        if (i > 0) {
            // Jitter is taken between neighbours in the list, so the lost packet 2 is bridged:
            // packets 1 and 3 form a pair, with a difference of about 12000 - 9000 = 3000 ms. 119
            // round trips make 118 differences, the divisor used below.
            const double difference = std::abs(listed[i].second - listed[i - 1].second);
            jitter_sum += difference;
            jitter_min = std::min(jitter_min, difference);
            jitter_max = std::max(jitter_max, difference);
        }
    }
    const std::vector<double> latency = figures(out, "latency min/avr/max ");
    const std::vector<double> jitter = figures(out, "jitter  min/avr/max ");
    // The printed figure and the listed values are rounded to 0.01, so each may be off by 0.005
    // and a latency by 0.01 in all. A jitter is worked out from two listed values and needs more
    // room: 0.015.
    EXPECT_NEAR(latency[0], latency_min, 0.011);
    EXPECT_NEAR(latency[1], sum / 119, 0.011);
    EXPECT_NEAR(latency[2], latency_max, 0.011);
    EXPECT_NEAR(jitter[0], jitter_min, 0.021);
    EXPECT_NEAR(jitter[1], jitter_sum / 118, 0.021);
    EXPECT_NEAR(jitter[2], jitter_max, 0.021);
    EXPECT_GT(latency[0], 0.0);  // the lost packet does not count as 0 ms

    // The report after the first ten packets: one of 10 lost on the way there, and the 9 that
    // arrived all came back.
    EXPECT_NE(out.find("RT Lost packets: 1/10,  RT Loss Ratio: 10.00%\n"
                       "FW Lost packets: 1/10,  FW Loss Ratio: 10.00%\n"
                       "SW Lost packets: 0/9,  SW Loss Ratio: 0.00%\n"),
              std::string::npos)
        << out;
    // Reports go on past a hundred packets, with all packets so far as their base: 1 / 110 =
    // 0.91%. The final one has 1 / 120 = 0.83%.
    EXPECT_NE(out.find("RT Lost packets: 1/110,  RT Loss Ratio: 0.91%\n"), std::string::npos);
    EXPECT_TRUE(harness::without_summaries(out).ends_with("RT Lost packets: 1/120,  RT Loss Ratio: 0.83%\n"
                              "FW Lost packets: 1/120,  FW Loss Ratio: 0.83%\n"
                              "SW Lost packets: 0/119,  SW Loss Ratio: 0.00%\n"
                              "Sending Stop-Sessions for all active ports...\n"))
        << out;
}

}  // namespace

namespace {

TEST(ClientStartAck, RefusalSilenceSplitAndDelay) {
    // An empty optional for start_ack means that the server never answers, so the client runs into
    // its deadline of 1 s. The delay of 400 ms stays below that deadline and must not count as
    // silence. A reply in pieces has to be collected over several reads.
    const struct {
        const char *name;
        Script script;
        int status;
        std::string err;  // all of standard error, or its start when it ends with ": "
        bool measured;
    } rows[] = {
        {"refused", {.start_ack = kTemporaryResourceLimitation}, 1,
         "Start-Sessions refused: Cannot perform the request due to temporary resource limitations.\n", false},
        {"no StartACK", {.start_ack = std::nullopt}, 1, "No Start-ACK from 127.0.0.1 within 1 s\n", false},
        {"in pieces", {.start_ack_pieces = {1, 7, 8}}, 0, "", true},
        {"at once", {}, 0, "", true},
        {"delayed", {.start_ack_delay = 400ms}, 0, "", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = run_client(row.script, {"-s", "127.0.0.1", "--control-timeout", "1"});
        EXPECT_EQ(outcome.run.status, row.status);
        if (row.err.ends_with(": ")) {
            EXPECT_EQ(outcome.run.err.rfind(row.err, 0), 0u) << outcome.run.err;
        } else {
            EXPECT_EQ(outcome.run.err, row.err);
        }
        const scripted::Record &record = outcome.record;
        ASSERT_TRUE(record.got_start);
        // No test packet may leave before the server has agreed to start: a refused or silent
        // start leaves the server's count at 0. After a good start the single packet must arrive.
        EXPECT_EQ(record.packets.size(), row.measured ? 1u : 0u);
        // Refused or silent: the sessions asked to start are stopped all the same.
        EXPECT_TRUE(record.got_stop);
        if (row.measured) {
            EXPECT_TRUE(harness::without_summaries(outcome.run.out).ends_with("RT Lost packets: 0/1,  RT Loss Ratio: 0.00%\n"))
                << outcome.run.out;
            // The first packet follows the StartACK, and follows it sooner than
            // the StartACK followed the StartSessions when the server delayed it.
            EXPECT_LE(record.start_at, record.start_ack_at);
            // The times come from the server's own record, so this is the order in which the
            // messages really passed, not the order of the client's output.
            EXPECT_LT(record.start_ack_at, record.first_packet_at);
            if (row.script.start_ack_delay.count() > 0) {
                EXPECT_LT(record.first_packet_at - record.start_ack_at, record.start_ack_at - record.start_at);
            }
        } else {
            EXPECT_EQ(outcome.run.out, "");
        }
    }
}

TEST(ClientJson, ObjectsAgreeWithTheTextLinesAndCountEveryDiscard) {
    Script script{.fates = {Fate::kReflect, Fate::kLate, Fate::kReflect, Fate::kWrongPortFirst, Fate::kDuplicate,
                            Fate::kEmptyFirst}};
    const Outcome outcome = run_client(script, {"-s", "127.0.0.1", "-m", "6", "-v", "--json"});
    ASSERT_EQ(outcome.run.status, 0) << outcome.run.err;
    const std::vector<nlohmann::json> objects = json_lines(outcome.run.out);
    // Six packet objects, one session object and the closing run object.
    ASSERT_EQ(objects.size(), 8u) << outcome.run.out;
    const std::string &text = outcome.run.err;  // every text line, in order
    EXPECT_TRUE(harness::without_summaries(text).ends_with(
        "RT Lost packets: 1/6,  RT Loss Ratio: 16.67%\n"
        "FW Lost packets: 0/6,  FW Loss Ratio: 0.00%\n"
        "SW Lost packets: 1/6,  SW Loss Ratio: 16.67%\n"
        "Discarded: 1 late reply (after its packet's timeout)\n"
        "Discarded: 1 duplicate reply\n"
        "Discarded: 1 datagram from the wrong source (not the reflector's test port)\n"
        "Discarded: 1 datagram too short to be a reply\n"
        "Sending Stop-Sessions for all active ports...\n"))
        << text;

    const std::vector<nlohmann::json> packets = of_type(objects, "packet");
    ASSERT_EQ(packets.size(), 6u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i]["sequence"], i);
        // Packet 1 is the one with the late reply: the reply did arrive, but after the timeout, so
        // the packet counts as not reflected.
        EXPECT_EQ(packets[i]["reflected"], i != 1);
    }
    // Number 3 went to the datagram from the wrong port, so the valid reflection of packet 3
    // carries 4.
    EXPECT_EQ(packets[3]["reflector_sequence"], 4);

    const std::vector<nlohmann::json> sessions = of_type(objects, "session");
    ASSERT_EQ(sessions.size(), 1u);
    const nlohmann::json &session = sessions[0];
    EXPECT_EQ(session["packets"], 6);
    EXPECT_EQ(session["packets_sent"], 6);
    EXPECT_EQ(session["reflections_matched"], 5);
    EXPECT_EQ(session["rt_lost"], 1);
    EXPECT_NEAR(session["rt_loss_ratio_pct"].get<double>(), 16.67, 0.005);
    EXPECT_EQ(session["fw_lost"], 0);
    EXPECT_EQ(session["sw_lost"], 1);
    // The ports are compared with what the server saw, not with other output of the client.
    EXPECT_EQ(session["reflector_port"], outcome.record.session_ports.at(0));
    EXPECT_EQ(session["sender_port"], outcome.record.packets.at(0).source_port);
    // The whole object is compared: the two counters for things that did not happen must be there
    // with 0, and a further counter would make the check fail.
    EXPECT_EQ(session["discarded"],
              (nlohmann::json{{"late", 1}, {"duplicate", 1}, {"short", 1}, {"wrong_source", 1},
                              {"unknown_sequence", 0}, {"implausible", 0}}));
    // No router lies between client and reflector on the loopback, so nothing lowers the TTL, and
    // the smallest and largest value are the same.
    EXPECT_EQ(session["forward_ttl"], (nlohmann::json{{"min", 64}, {"max", 64}}));
    EXPECT_TRUE(session["forward_tos"].is_null());  // no DSCP-ECN mode: the reflector reports no TOS
    EXPECT_EQ(session["backward_ttl"]["max"], 64);
    // Both error estimates as the clock-error line shows them.
    std::smatch clock;
    ASSERT_TRUE(std::regex_search(text, clock,
                                  std::regex("Clock error: local ([0-9.]+) ms \\((not )?synchronised\\), "
                                             "server ([0-9.]+) ms \\((not )?synchronised\\)\n")))
        << text;
    EXPECT_NEAR(session["sender_error_estimate"]["ms"].get<double>(), std::stod(clock[1]), 0.0005);
    // The second group matches the word "not ", so a group that did not match means a synchronised
    // clock. The reflector claims to be synchronised, therefore the answer for both clocks
    // together, checked further down, depends on the sender's alone.
    EXPECT_EQ(session["sender_error_estimate"]["synchronized"], !clock[2].matched);
    EXPECT_NEAR(session["reflector_error_estimate"]["ms"].get<double>(), std::stod(clock[3]), 0.0005);
    EXPECT_EQ(session["reflector_error_estimate"]["synchronized"], true);  // the scripted reflector claims it
    EXPECT_EQ(session["clocks_synchronized"], !clock[2].matched);
    EXPECT_EQ(session["interrupted"], false);

    const std::vector<double> latency = figures(text, "latency min/avr/max ");
    const std::vector<double> jitter = figures(text, "jitter  min/avr/max ");
    // The JSON has more decimals than the text. Rounding to 0.01 moves a figure by at most 0.005,
    // which is the tolerance used here with a little room for binary fractions.
    const nlohmann::json &rtt = session["rtt_ms"];
    EXPECT_NEAR(rtt["min"].get<double>(), latency[0], 0.0051);  // printed to 0.01
    EXPECT_NEAR(rtt["mean"].get<double>(), latency[1], 0.0051);  // printed to 0.01
    EXPECT_NEAR(rtt["max"].get<double>(), latency[2], 0.0051);  // printed to 0.01
    EXPECT_NEAR(session["jitter_ms"]["min"].get<double>(), jitter[0], 0.0051);
    EXPECT_NEAR(session["jitter_ms"]["mean"].get<double>(), jitter[1], 0.0051);
    EXPECT_NEAR(session["jitter_ms"]["max"].get<double>(), jitter[2], 0.0051);
    for (const char *p : {"p50", "p90", "p99"}) {
        EXPECT_GE(rtt[p].get<double>(), rtt["min"].get<double>()) << p;
        EXPECT_LE(rtt[p].get<double>(), rtt["max"].get<double>()) << p;
    }
    EXPECT_LE(rtt["p50"].get<double>(), rtt["p99"].get<double>());
    EXPECT_GE(rtt["stddev"].get<double>(), 0.0);

    const nlohmann::json &run = objects.back();
    EXPECT_EQ(run["type"], "run");
    EXPECT_EQ(run["exit_status"], 0);
    EXPECT_TRUE(run["failure"].is_null());
    // The server was given as a numeric address, so its name and its address are the same text.
    EXPECT_EQ(run["server_name"], "127.0.0.1");
    EXPECT_EQ(run["server_address"], "127.0.0.1");
    EXPECT_EQ(run["sessions_requested"], 1);
    EXPECT_EQ(run["sessions_accepted"], 1);
    EXPECT_EQ(run["totals"]["rt_lost"], 1);
    EXPECT_EQ(run["options"]["packets_per_session"], 6);
    // Comparing the texts is enough: the format has a fixed width with the year first, and both
    // times are in UTC, so the order of the characters is the order in time.
    EXPECT_LE(run["start_time"].get<std::string>(), run["end_time"].get<std::string>());
    EXPECT_TRUE(std::regex_match(run["end_time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

// Every packet lost: the text prints only the RT line, and the JSON split is
// unknown (null), not a claim of no forward and no backward loss. The run
// measured nothing: it fails, as ping does when nothing answers.
TEST(ClientJson, SplitIsUnknownWhenNothingCameBack) {
    Script script;
    // The one packet is lost on the way there, but the client cannot know which way it was: it has
    // no reflector number to go by.
    script.fates = {Fate::kLoseForward};
    const Outcome outcome = run_client(script, {"-s", "127.0.0.1", "-m", "1", "--json"});
    ASSERT_EQ(outcome.run.status, 1) << outcome.run.err;
    // With nothing at all back, the hint that the path may drop the packets.
    EXPECT_TRUE(harness::without_summaries(outcome.run.err)
                    .ends_with("RT Lost packets: 1/1,  RT Loss Ratio: 100.00%\n"
                               "No test packet came back: a firewall or a NAT on the path may drop the "
                               "test packets; --stamp crosses NATs that TWAMP cannot\n"
                               "No reflection came back in session 0\n"))
        << outcome.run.err;
    const std::vector<nlohmann::json> sessions = of_type(json_lines(outcome.run.out), "session");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["rt_lost"], 1);
    // A 0 in these fields would claim that a direction was free of loss; null says that it is not
    // known.
    for (const char *field : {"fw_lost", "sw_lost", "fw_loss_ratio_pct", "sw_loss_ratio_pct"}) {
        EXPECT_TRUE(sessions[0][field].is_null()) << field << ": " << sessions[0][field];
    }    const std::vector<nlohmann::json> runs = of_type(json_lines(outcome.run.out), "run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["exit_status"], 1);
    // The same sentence as the last line of standard error, without its line end. The list below
    // names the sessions concerned by their number, here session 0.
    EXPECT_EQ(runs[0]["failure"], "No reflection came back in session 0");
    EXPECT_EQ(runs[0]["sessions_without_reflection"], nlohmann::json::array({0}));
}

// RFC 6038: a server that grants reflect-octets mode but does not return the
// octets is told apart, in the text and in the JSON.
TEST(ClientSessions, ReflectedOctetsThatDifferAreCounted) {
    // The same run twice, once with a server that returns the octets and once with one that sends
    // zeros in their place, each in text and in JSON form.
    for (const bool reflects : {true, false}) {
        SCOPED_TRACE(reflects ? "reflected" : "zeros instead");
        Script script{.modes = 0x21, .server_octets = 0x1234};
        script.reflects_octets = reflects;
        const std::vector<std::string> args = {"-s", "127.0.0.1", "-o", "7", "-m", "3", "-i", "10"};
        const Outcome text = run_client(script, args);
        // Octets that differ are reported but do not make the run fail: the delays were measured
        // all the same.
        ASSERT_EQ(text.run.status, 0) << text.run.err;
        // The line must be there exactly when the server does not reflect; a good server leaves no
        // "0 of 3" line behind.
        EXPECT_EQ(text.run.out.find("Reflected octets differing: 3 of 3 reflections\n") != std::string::npos,
                  !reflects)
            << text.run.out;
        std::vector<std::string> json_args = args;
        json_args.push_back("--json");
        const Outcome json = run_client(script, json_args);
        ASSERT_EQ(json.run.status, 0) << json.run.err;
        const std::vector<nlohmann::json> sessions = of_type(json_lines(json.run.out), "session");
        ASSERT_EQ(sessions.size(), 1u);
        // Within the mode the figure is present even when it is 0. That sets "checked, none
        // differ" apart from a run outside the mode, where the key is missing altogether.
        EXPECT_EQ(sessions[0]["reflected_octets_differing"], reflects ? 0 : 3);
    }
    // Outside the mode the figure is not there.
    const Outcome plain = run_client(Script{}, {"-s", "127.0.0.1", "-m", "1", "--json"});
    const std::vector<nlohmann::json> sessions = of_type(json_lines(plain.run.out), "session");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_FALSE(sessions[0].contains("reflected_octets_differing"));
}

TEST(ClientJson, RefusedStartSessionsEndsInTheRunObjectOnly) {
    const Outcome outcome = run_client({.start_ack = kPermanentResourceLimitation}, {"-s", "127.0.0.1", "--json"});
    EXPECT_EQ(outcome.run.status, 1);
    const std::vector<nlohmann::json> objects = json_lines(outcome.run.out);
    // The sessions never started, so there is no packet object and no session object, just the run
    // object with the failure.
    ASSERT_EQ(objects.size(), 1u) << outcome.run.out;
    EXPECT_EQ(objects[0]["type"], "run");
    EXPECT_EQ(objects[0]["failure"],
              "Start-Sessions refused: Cannot perform the request due to permanent resource limitations.");
    EXPECT_EQ(objects[0]["exit_status"], 1);
    // The session itself had been accepted before the start was refused, so it counts here
    // although nothing was measured in it.
    EXPECT_EQ(objects[0]["sessions_accepted"], 1);
}

// The real client run under a scripted server until `wait_for` shows on its
// standard error, then sent `signals` in turn (a pause between them).
struct SignalledRun {
    // The start value is one that no exit status can have, so a client that did not end in time is
    // not mistaken for a good run.
    int status = -1;
    std::string out;
    std::string err;
    scripted::Record record;
};

// The server runs with its default script and reflects everything. The signals go out once the
// awaited text has appeared, which places them in the middle of a session instead of after a
// guessed time. The output is read after the client's exit and the server's record last, so both
// are complete.
SignalledRun signalled_run(const std::vector<std::string> &args, const std::string &wait_for,
                           const std::vector<int> &signals) {
    std::string error;
    EXPECT_TRUE(harness::enter_private_network(&error)) << error;
    scripted::ScriptedServer server;
    EXPECT_TRUE(server.start({}, &error)) << error;
    harness::ProgramRun client;
    EXPECT_TRUE(client.start(harness::staged_binary(CLIENT_BINARY), args, {}, &error)) << error;
    EXPECT_TRUE(client.wait_for_err(wait_for, 10000ms)) << client.err();
    for (int signal_number : signals) {
        kill(client.pid(), signal_number);
        // The pause gives the client time to act on one signal before the next arrives. Between
        // SIGSTOP and SIGCONT it is the time for which the client really stands still, about 100
        // ms.
        std::this_thread::sleep_for(100ms);
    }
    SignalledRun run;
    EXPECT_TRUE(client.wait_exit(20000ms, &run.status));
    run.out = client.out();
    run.err = client.err();
    run.record = server.finish();
    return run;
}

TEST(ClientSignals, StopPrintsTheSessionInProgressAndSkipsTheRest) {
    // The line of packet 5 appears after packets 0 to 5 are done, so at least 6 packets are
    // measured when the signal arrives. With 1000 packets, 20 ms apart, the session would last
    // about 20 s and is far from its end.
    const std::string fifth = "\t,   5\t,   5\t, ";  // the metric line of packet 5
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        const SignalledRun run =
            signalled_run({"-s", "127.0.0.1", "-n", "2", "-m", "1000", "-i", "20", "-v"}, fifth, {signal_number});
        // The shell's convention for an end by signal: 130 for SIGINT (2) and 143 for SIGTERM
        // (15).
        EXPECT_EQ(run.status, 128 + signal_number);
        // How many packets were done depends on timing, so the number is taken from the metric
        // lines and the report has to agree with it.
        const int reflected = static_cast<int>(metric_lines(run.err).size());
        EXPECT_GE(reflected, 6);
        EXPECT_LT(reflected, 1000);
        // Every packet whose fate is known, and only those, is in the report.
        const std::string report = "RT Lost packets: 0/" + std::to_string(reflected) + ",  RT Loss Ratio: 0.00%\n";
        EXPECT_TRUE(harness::without_summaries(run.out).ends_with(report + "Sending Stop-Sessions for all active ports...\n"))
            << run.out;
        EXPECT_EQ(harness::count_of(run.out, "latency min/avr/max "), 1);  // the second session never started
        EXPECT_EQ(harness::count_of(run.out, "jitter  min/avr/max "), 1);
        EXPECT_TRUE(run.record.got_stop);
        // Both sessions were accepted and started on the control connection, so both are stopped,
        // although no packet was sent in the second one.
        EXPECT_EQ(ntohl(run.record.stop.SessionsNo), 2u);
        // The packet in flight may have reached the server; nothing after it was sent.
        EXPECT_GE(run.record.packets.size(), static_cast<std::size_t>(reflected));
        EXPECT_LE(run.record.packets.size(), static_cast<std::size_t>(reflected) + 1);
    }
}

TEST(ClientSignals, InterruptedJsonRunAndAPauseThatIsNoFailure) {
    const std::string fifth = "\t,   5\t,   5\t, ";
    const SignalledRun stopped =
        signalled_run({"-s", "127.0.0.1", "-m", "1000", "-i", "20", "-v", "--json"}, fifth, {SIGINT});
    EXPECT_EQ(stopped.status, 130);
    const std::vector<nlohmann::json> objects = json_lines(stopped.out);
    const std::vector<nlohmann::json> sessions = of_type(objects, "session");
    ASSERT_EQ(sessions.size(), 1u) << stopped.out;
    EXPECT_EQ(sessions[0]["interrupted"], true);
    // Three views of the same run must agree: the session's packet count with the packet objects,
    // and its matched reflections with the metric lines of the text.
    EXPECT_EQ(sessions[0]["packets"], of_type(objects, "packet").size());
    EXPECT_EQ(sessions[0]["reflections_matched"], metric_lines(stopped.err).size());
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ(objects.back()["type"], "run");
    EXPECT_EQ(objects.back()["interrupted"], true);
    EXPECT_EQ(objects.back()["signal"], SIGINT);
    EXPECT_EQ(objects.back()["exit_status"], 130);
    // An end asked for by a signal is not a failure. It shows in "interrupted", "signal" and the
    // exit status of 130.
    EXPECT_TRUE(objects.back()["failure"].is_null());

    // Stopped and continued from outside: the waits go on, nothing is lost.
    const SignalledRun paused =
        signalled_run({"-s", "127.0.0.1", "-m", "20", "-i", "20", "-v"}, fifth, {SIGSTOP, SIGCONT});
    // The pause of about 100 ms covers several sending intervals of 20 ms. Even so the run must
    // end normally, with all 20 packets answered.
    EXPECT_EQ(paused.status, 0) << paused.err;
    EXPECT_TRUE(harness::without_summaries(paused.out).ends_with("RT Lost packets: 0/20,  RT Loss Ratio: 0.00%\n"
                                     "Sending Stop-Sessions for all active ports...\n"))
        << paused.out;
}

}  // namespace

namespace {

// On a terminal a long session shows its status line, rewritten in place and
// erased before the report; in a pipe (every other test) it never shows.
TEST(ClientStatusLine, OnATerminalOnlyAndErasedBeforeTheReport) {
    std::string error;
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    scripted::ScriptedServer server;
    ASSERT_TRUE(server.start({}, &error)) << error;
    // Worked out before the fork, so the child has nothing left to do but change its user and
    // start the program.
    const std::string binary = harness::staged_binary(CLIENT_BINARY);
    int terminal = -1;
    // The child gets the new terminal as its standard input, output and error, so the client finds
    // itself on a terminal. Everything it prints, on either stream, is read from the parent's end.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group has to change first: after setuid the process would no longer have the right
        // to change it.
        if (setgid(harness::kUnprivilegedId) != 0 || setuid(harness::kUnprivilegedId) != 0) {
            _exit(126);
        }
        // Packets go out every 100 ms, 45 of them, so the session lasts about 4.5 s, long enough
        // for the status line to appear.
        execl(binary.c_str(), "pathecho-client", "-s", "127.0.0.1", "-m", "45", "-i", "100", "-q",
              static_cast<char *>(nullptr));
        // Reached only if the program could not be started. _exit ends the child without running
        // the clean-up of the test program it was copied from.
        _exit(127);
    }
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Waits 200 ms at a time, so that the overall limit of 30 s is looked at even while the
        // client prints nothing.
        pollfd ready = {terminal, POLLIN, 0};
        if (poll(&ready, 1, 200) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(terminal, buffer, sizeof buffer);
        if (got <= 0) {
            break;  // EIO: the client has gone and the terminal closed
        }
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    int status = -1;
    // The terminal is read to its end before this wait: a client that still had output to write to
    // a full terminal could not exit.
    waitpid(pid, &status, 0);
    close(terminal);
    server.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << seen;
    // A carriage return and the control sequence that clears from the cursor to the end of the
    // line: together they empty the current line.
    const std::string erase = "\r\033[K";
    EXPECT_NE(seen.find(erase + "session 0: "), std::string::npos) << seen;
    // Erased before the first line of the report.
    const std::size_t report = seen.find("latency min/avr/max");
    ASSERT_NE(report, std::string::npos) << seen;
    // rfind gives the last erase that starts at or before the report. It must start exactly 4
    // characters, its own length, before the report, so nothing stands between the two and no rest
    // of the status line is left on the screen.
    EXPECT_EQ(seen.rfind(erase, report), report - erase.size()) << seen;
    EXPECT_EQ(seen.find("session 0: ", report), std::string::npos) << seen;  // never after it
}

}  // namespace
