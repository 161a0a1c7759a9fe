// The real client against the real server in a private network.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"
#include "tests/harness/text.h"

namespace {

using namespace std::chrono_literals;

// Starts the built server and client in a private network, lets them complete whole TWAMP sessions
// and compares what both sides print. measure owns the order: the server must be listening before
// the client runs, and its last expected line must have appeared before its output is copied and
// it is stopped. The tests then cut the client's text into lines or columns with split, and
// check_metric_lines tests the delays of each verbose packet line.
std::vector<std::string> split(const std::string &text, const std::string &separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // n separators give n + 1 parts, and empty parts are kept. The separator must not be empty, or
    // start would stop advancing.
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size()) {
        parts.push_back(text.substr(start, at - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Checks every per-packet line of a verbose client run; returns how many.
int check_metric_lines(const std::string &err) {
    int lines = 0;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> columns = split(line, "\t, ");
        // Other output is skipped without complaint, so callers must compare the returned count
        // with the number of packets they asked for.
        if (columns.size() != 15 || columns[0].empty() || columns[0][0] == '\t') {
            continue;  // not a metric line (the column header starts with a tab)
        }
        SCOPED_TRACE(line);
        ++lines;
        EXPECT_EQ(columns[5], "  Y");
        for (int delay = 11; delay < 15; ++delay) {  // NwRTD, IntD, FWD, SWD in ms
            // stod throws on a placeholder such as "  -", so an unknown delay fails the test too.
            const double msec = std::stod(columns[delay]);
            EXPECT_GE(msec, 0.0);
            EXPECT_LT(msec, 2000.0);
        }
    }
    return lines;
}

struct Measurement {
    harness::Finished client;
    std::string server_err;
};

Measurement measure(const std::vector<std::string> &server_args, const std::vector<std::string> &client_args,
                    const std::string &last_server_line) {
    std::string error;
    EXPECT_TRUE(harness::enter_private_network(&error)) << error;
    harness::ProgramRun server;
    EXPECT_TRUE(server.start(harness::staged_binary(SERVER_BINARY), server_args, {}, &error)) << error;
    // The client would be refused if it connected before the server listens on 862, the
    // TWAMP-Control port.
    EXPECT_TRUE(harness::wait_until([] { return harness::tcp_listening(862); }, 10000ms)) << server.err();
    Measurement result;
    result.client = harness::run_to_exit(harness::staged_binary(CLIENT_BINARY), client_args);
    // The server may still be writing when the client has exited. The caller has to pass the line
    // expected last, since the copy taken next holds only what has arrived by then.
    EXPECT_TRUE(server.wait_for_err(last_server_line, 5000ms)) << server.err();
    result.server_err = server.err();
    server.stop();
    return result;
}

TEST(EndToEnd, DefaultRun) {
    const Measurement run = measure({}, {"-s", "127.0.0.1"}, "Session: 0, FW Lost packets: 0/1, FW Loss Ratio: 0.00%\n");
    ASSERT_TRUE(run.client.exited);
    EXPECT_EQ(run.client.status, 0) << run.client.err;
    EXPECT_EQ(run.client.err, "");
    const std::vector<std::string> lines = split(harness::without_summaries(run.client.out), "\n");
    // Three lines that each end in a newline split into four parts, the last one empty.
    ASSERT_EQ(lines.size(), 4u) << run.client.out;
    EXPECT_EQ(lines[0].rfind("latency min/avr/max ", 0), 0u);
    EXPECT_EQ(lines[1], "jitter  min/avr/max      -      -      -");  // one round trip: no jitter
    EXPECT_EQ(lines[2], "RT Lost packets: 0/1,  RT Loss Ratio: 0.00%");
    EXPECT_NE(run.client.out.find("\n1 packet, 1 reflected, 0 lost (0.00%)\nround trip min/mean/max/stddev "),
              std::string::npos)
        << run.client.out;
}

TEST(EndToEnd, ThreeSessionsOfTwentyPacketsVerbose) {
    const Measurement run = measure({}, {"-s", "127.0.0.1", "-m", "20", "-n", "3", "-v"},
                                    "Session: 2, FW Lost packets: 0/20, FW Loss Ratio: 0.00%\n");
    ASSERT_TRUE(run.client.exited);
    EXPECT_EQ(run.client.status, 0) << run.client.err;
    // 3 sessions of 20 packets make 60 lines.
    EXPECT_EQ(check_metric_lines(run.client.err), 60) << run.client.err;
    // Each session reports twice, after 10 packets and after all 20, so both texts occur three
    // times.
    EXPECT_EQ(harness::count_of(run.client.out, "RT Lost packets: 0/10,  RT Loss Ratio: 0.00%\n"), 3) << run.client.out;
    EXPECT_EQ(harness::count_of(run.client.out, "RT Lost packets: 0/20,  RT Loss Ratio: 0.00%\n"), 3);
    EXPECT_EQ(harness::count_of(run.client.out, "FW Lost"), 0);
    EXPECT_EQ(harness::count_of(run.client.err, "#Session \t"), 3);
    for (const char *line : {"Session: 0, FW Lost packets: 0/20, FW Loss Ratio: 0.00%\n",
                             "Session: 1, FW Lost packets: 0/20, FW Loss Ratio: 0.00%\n",
                             "Session: 2, FW Lost packets: 0/20, FW Loss Ratio: 0.00%\n"}) {
        EXPECT_NE(run.server_err.find(line), std::string::npos) << run.server_err;
    }
}

TEST(EndToEnd, Ipv6Run) {
    const Measurement run = measure({"-6", "x"}, {"-6", "x", "-s", "::1", "-m", "5", "-v"},
                                    "Session: 0, FW Lost packets: 0/5, FW Loss Ratio: 0.00%\n");
    ASSERT_TRUE(run.client.exited);
    EXPECT_EQ(run.client.status, 0) << run.client.err;
    EXPECT_EQ(check_metric_lines(run.client.err), 5) << run.client.err;
    EXPECT_NE(run.client.out.find("Received ServerStart at Client ::1\n"), std::string::npos) << run.client.out;
    EXPECT_NE(run.client.out.find("RT Lost packets: 0/5,  RT Loss Ratio: 0.00%\n"), std::string::npos);
}

}  // namespace
