// The real client against the real server in the authenticated (2),
// encrypted (4) and mixed (8) modes (RFC 4656, RFC 5357, RFC 5618), and the
// faults each side must catch: wrong keys, a tampered control stream, a
// tampered test packet or reflection, greetings and key files that are
// refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "tests/client/client_output.h"
#include "tests/harness/packet_filter.h"
#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"
#include "tests/harness/text.h"

namespace {

using namespace std::chrono_literals;
using client_output::json_lines;
using client_output::of_type;
using harness::count_of;

// The two passphrases share the word "secret", which tests search for to prove that no passphrase
// reaches the server's output. The second passphrase holds a space and is followed by trailing
// blanks, so runs as client-2 also exercise that form of line.
constexpr const char kKeys[] = "# test keys\nclient-1 twamp-test-secret\n\nclient-2 another secret  \n";

// A key file readable by the programs' user only.
std::string key_file(const std::string &content, mode_t mode = 0600) {
    const std::string dir = harness::make_temp_dir("pathecho-keys");
    const std::string path = dir + "/keys";
    // The temporary stream is destroyed at the semicolon, so the content is flushed and the file
    // closed before its owner and mode change and before a program reads it.
    std::ofstream(path) << content;
    // Giving the file to another user needs root (CAP_CHOWN) on Linux. EXPECT is used because a
    // fatal ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(chown(path.c_str(), harness::kUnprivilegedId, harness::kUnprivilegedId), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
}

// Accept 1 in answer to the Token (RFC 4656 section 3.1).
const std::string kTokenRefused =
    "Request failed: Failure, reason unspecified. After the Token, this suggests a wrong passphrase or key (or a "
    "KeyID the server does not know)\n";

// Fixture for tests that need a key file and, mostly, one running server. SetUp enters the private
// network before a program binds the fixed port 862. start() launches the server in the
// background, while client() blocks until its run has ended. GoogleTest builds a new fixture per
// test, so no server or key file member carries over.
class SecureServer : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(harness::enter_private_network(&error)) << error;
        keys = key_file(kKeys);
    }

    void start(std::vector<std::string> args) {
        std::string error;
        ASSERT_TRUE(server.start(harness::staged_binary(SERVER_BINARY), args, {}, &error)) << error;
        // Waiting for the port keeps the first client from connecting before the server listens. A
        // failed ASSERT leaves this helper, not the test that called it.
        ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(862); }, 10000ms)) << server.err();
    }

    // Callers look at `exited` before they trust `status`, since a run that did not end by itself
    // has no meaningful exit status.
    harness::Finished client(std::vector<std::string> args) {
        return harness::run_to_exit(harness::staged_binary(CLIENT_BINARY), args);
    }

    std::string keys;
    harness::ProgramRun server;
};

TEST_F(SecureServer, EachModeMeasuresCleanlyOverIpv4AndIpv6) {
    const struct {
        const char *mode;
        const char *name;
    } modes[] = {{"2", "authenticated"}, {"4", "encrypted"}, {"8", "mixed"}};
    // One server process serves the three modes of an address family. It is a local rather than
    // the fixture's `server` because the second family needs a process of its own on the same
    // port.
    for (const bool ipv6 : {false, true}) {
        harness::ProgramRun one;
        // The modes are bits: 15 is 1+2+4+8, so the server offers them all and the client's
        // single-bit -a decides which is used.
        std::vector<std::string> server_args = {"-a", "15", "--key-file", keys, "-v"};
        if (ipv6) {
            server_args.push_back("--ipv6");
        }
        std::string error;
        ASSERT_TRUE(one.start(harness::staged_binary(SERVER_BINARY), server_args, {}, &error)) << error;
        ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(862); }, 10000ms)) << one.err();
        for (const auto &mode : modes) {
            SCOPED_TRACE(std::string(mode.name) + (ipv6 ? " IPv6" : " IPv4"));
            std::vector<std::string> args = {"-s", ipv6 ? "::1" : "127.0.0.1", "-a", mode.mode, "--key-file", keys,
                                             "--key-id", "client-1", "-m", "12", "-v"};
            if (ipv6) {
                args.push_back("--ipv6");
            }
            const harness::Finished run = client(args);
            ASSERT_TRUE(run.exited);
            EXPECT_EQ(run.status, 0) << run.err;
            // The figures a mode-1 run gives on this path: nothing lost.
            EXPECT_NE(run.out.find("RT Lost packets: 0/10,  RT Loss Ratio: 0.00%\n"), std::string::npos) << run.out;
            // Twelve packets are sent so that the output holds two loss lines, one after ten
            // packets and one for the whole run of twelve.
            EXPECT_NE(run.out.find("RT Lost packets: 0/12,  RT Loss Ratio: 0.00%\n"), std::string::npos) << run.out;
            EXPECT_NE(run.out.find(std::string("Control connection in ") + mode.name + " mode\n"), std::string::npos);
            EXPECT_NE(run.out.find("Sending SetUpResponse with mode " + std::string(mode.mode) + "\n"),
                      std::string::npos);
            EXPECT_EQ(count_of(run.err, "\t,   Y\t,"), 12) << run.err;  // a metric line per packet, clocks in sync
            EXPECT_TRUE(one.wait_for_out(std::string(" in ") + mode.name + " mode\n", 5000ms)) << one.out();
        }
        // The expected 3 is the number of modes run against this server, one final loss line per
        // session. It is polled because the server writes its line independently of the client's
        // exit. The checks for absent text follow, once these lines are there.
        EXPECT_TRUE(harness::wait_until([&] { return count_of(one.err(), "FW Lost packets: 0/12, FW Loss Ratio: "
                                                                           "0.00%\n") == 3; },
                                        20000ms))
            << one.err();
        EXPECT_EQ(count_of(one.err(), "discarded unanswered"), 0);
        EXPECT_EQ(one.err().find("twamp-test-secret"), std::string::npos);
        // The port must be free before the IPv6 round; with the old server still up, the wait for
        // a listener on 862 would succeed at once for the wrong process.
        one.stop();
    }
}

TEST_F(SecureServer, WrongKeysAreRefusedWithAcceptOneAndTheServerGoesOn) {
    start({"-a", "7", "--key-file", keys});
    const struct {
        const char *name;
        std::string keys;
        const char *server_line;
    } rows[] = {
        {"wrong passphrase", "client-1 not-the-secret\n", "The Token does not verify (wrong passphrase?)\n"},
        {"unknown KeyID", "client-9 twamp-test-secret\n", "Unknown KeyID\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const harness::Finished run = client({"-s", "127.0.0.1", "-a", "4", "--key-file", key_file(row.keys)});
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, kTokenRefused);
        EXPECT_TRUE(server.wait_for_err(row.server_line, 5000ms)) << server.err();
    }
    const harness::Finished good = client({"-s", "127.0.0.1", "-a", "4", "--key-file", keys, "--key-id", "client-2"});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(server.err().find("secret"), std::string::npos) << server.err();
}

TEST_F(SecureServer, GreetingsTheClientRefuses) {
    // 5 is 1+4, so mode 2 is not offered, and 65536 is above the client's default cap. Rows that
    // must get past the count check therefore raise --max-count. The mode 2 row leaves the cap
    // alone and still expects the mode message, so the client must settle the mode before it
    // judges the count.
    start({"-a", "5", "--key-file", keys, "--count", "65536"});
    const struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string err;
    } rows[] = {
        {"count above the cap", {"-a", "4", "--key-file", keys, "--key-id", "client-1"}, 1,
         "The server's PBKDF2 iteration count is above the maximum (--max-count)\n"},
        {"count within a raised cap", {"-a", "4", "--key-file", keys, "--key-id", "client-1", "--max-count", "65536"},
         0, ""},
        {"secure modes only, mode 2 not offered", {"-a", "2", "--key-file", keys, "--key-id", "client-1"}, 1,
         "The server offers none of the secure modes asked for; not falling back to unauthenticated mode\n"},
        {"packets too short for mode 4", {"-a", "4", "--key-file", keys, "--key-id", "client-1", "--max-count",
                                          "65536", "-l", "100"},
         1, "The packet length (-l) is below the 112 octets of the agreed mode\n"},
        {"no key file", {"-a", "3"}, 1,
         "pathecho-client: -a 3 asks for mode 2, 4 or 8, which needs a key file (--key-file)\n"},
        {"two keys, none named", {"-a", "4", "--key-file", keys}, 1, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"-s", "127.0.0.1"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const harness::Finished run = client(args);
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, row.status) << run.err;
        // A row with a text, or one that succeeds, must match stderr exactly. A failing row
        // without a text fixes just the shape: one line of output. "two keys, none named" takes
        // that second path.
        if (!row.err.empty() || row.status == 0) {
            EXPECT_EQ(run.err, row.err);
        } else {
            EXPECT_EQ(count_of(run.err, "\n"), 1) << run.err;
        }
    }
}

TEST_F(SecureServer, SecureOnlyClientAgainstAnUnauthenticatedServerSendsModeZero) {
    start({"-v"});
    // 6 is 2+4, without the unauthenticated bit 1, so the client has to give up rather than fall
    // back. It does so by answering with mode 0, which the server's line confirms.
    const harness::Finished run = client({"-s", "127.0.0.1", "-a", "6", "--key-file", keys, "--key-id", "client-1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "The server offers none of the secure modes asked for; not falling back to unauthenticated "
                       "mode\n");
    EXPECT_TRUE(server.wait_for_err("Received SetUpResponse message from 127.0.0.1 with mode 0\n", 5000ms))
        << server.err();
}

TEST_F(SecureServer, StartUpRefusals) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string err_start;
        std::string names = "";  // also in the line
    } rows[] = {
        {"-a 2 without a key file", {"-a", "2"},
         "pathecho-server: -a 2 offers mode 2, 4 or 8, which needs a key file (--key-file)\n"},
        {"key file others may read", {"-a", "3", "--key-file", key_file(kKeys, 0644)}, ""},
        {"bad line", {"-a", "8", "--key-file", key_file("client-1 ok\n  indented secret\n")}, "", "2"},
        {"count not a power of two", {"--count", "3000"}, "--count 3000 refused: a power of two, 1024 to 2147483648\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const harness::Finished run = harness::run_to_exit(harness::staged_binary(SERVER_BINARY), row.args);
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.rfind(row.err_start, 0), 0u) << run.err;
        EXPECT_EQ(run.err.find("secret"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(row.names), std::string::npos) << run.err;
        if (row.args.size() > 2 && row.args[2] == "--key-file") {
            EXPECT_NE(run.err.find(row.args[3]), std::string::npos) << run.err;  // the line names the file
        }
    }
}

// A man in the middle of the control connection: it listens on [::1]:862
// (the server holds 0.0.0.0:862), relays to 127.0.0.1:862 and flips one bit
// at octet `at` of one direction's stream.
class FlippingRelay {
public:
    // Binding and listening happen on the caller's thread, so once this returns true a client can
    // connect even if the relay thread has not run yet. False means the address could not be bound
    // or listened on, and no thread exists.
    bool start(bool to_server, std::size_t at) {
        listener_.reset(socket(AF_INET6, SOCK_STREAM, 0));
        const int one = 1;
        // Both options must be set before bind. The first keeps the socket to IPv6, apart from the
        // server's IPv4 port. The second lets the next row's relay bind 862 while connections of
        // the previous one linger in TIME_WAIT.
        setsockopt(listener_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_port = htons(862);
        local.sin6_addr = in6addr_loopback;
        if (bind(listener_.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            listen(listener_.get(), 1) != 0) {
            return false;
        }
        thread_ = std::thread([this, to_server, at] { relay(to_server, at); });
        return true;
    }
    // The thread uses this object's members, so it must be joined before they are destroyed;
    // destroying a joinable std::thread would also terminate the program. The forwarding loop sees
    // the flag within about 100 ms, but the wait for a first connection does not read it and may
    // last its full 20 seconds. After a failed start() there is nothing to join.
    ~FlippingRelay() {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void relay(bool to_server, std::size_t at) {
        pollfd wait_accept = {listener_.get(), POLLIN, 0};
        if (poll(&wait_accept, 1, 20000) != 1) {
            return;
        }
        unique_fd client(accept(listener_.get(), nullptr, nullptr));
        unique_fd server(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(862);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(server.get(), reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
            return;
        }
        // TCP keeps no message boundaries, so `at` is compared with the count of octets already
        // passed in that direction, not with a position in one read.
        std::size_t forwarded[2] = {0, 0};  // 0: client to server, 1: server to client
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done_ && std::chrono::steady_clock::now() < deadline) {
            pollfd fds[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
            if (poll(fds, 2, 100) <= 0) {
                continue;
            }
            for (int d = 0; d < 2; ++d) {
                // Hang-up and error are handled like data: recv then returns 0 or -1, which ends
                // the relay.
                if ((fds[d].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                uint8_t buffer[4096];
                const ssize_t n = recv(fds[d].fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    return;  // one side closed: both connections close
                }
                const bool flip_here = (d == 0) == to_server;
                // The range test holds for at most one read, so one bit changes per connection.
                // With at = 104, 64 octets already forwarded and a read of 48, the test is 64 <=
                // 104 < 112 and buffer[40] is altered. The counter must grow after this test, not
                // before.
                if (flip_here && at >= forwarded[d] && at < forwarded[d] + static_cast<std::size_t>(n)) {
                    buffer[at - forwarded[d]] ^= 0x10;
                }
                forwarded[d] += static_cast<std::size_t>(n);
                // MSG_NOSIGNAL turns a send to a closed peer into an error return; otherwise
                // SIGPIPE would kill the whole test program.
                send(fds[1 - d].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
        }
    }

    unique_fd listener_;
    std::thread thread_;
    std::atomic<bool> done_{false};
};

TEST_F(SecureServer, OneFlippedBitInEachControlMessageEndsThatConnectionOnly) {
    start({"-a", "4", "--key-file", keys});
    const std::string hmac_line = "A control message's HMAC does not verify\n";
    const struct {
        const char *message;
        bool to_server;
        std::size_t at;  // octet of the direction's stream: the messages' lengths are fixed
        int status;
        std::string client_err;   // its start
        std::string server_line;  // "" for none
        bool random_command = false;  // the command octet decrypts to a random value
    } rows[] = {
        {"ServerGreeting (Challenge)", false, 16 + 3, 1, kTokenRefused,
         "The Token does not verify"},
        {"SetUpResponse (Token, the Challenge's block)", true, 84 + 3, 1, kTokenRefused,
         "The Token does not verify"},
        {"ServerStart (Start-Time)", false, 64 + 40, 1, hmac_line, ""},
        {"RequestSession (HMAC block)", true, 164 + 100, 1, "[", hmac_line},
        // The first block decrypts to random octets, mostly no known command:
        // Accept 3, then the end (RFC 5357 section 3.5); the client is left
        // with no session, which it names. The other outcome is below.
        {"RequestSession (first block)", true, 164 + 10, 1, "Session request 0 not measured: refused by the server: ",
         "Unknown command in the protected control stream", true},
        {"AcceptSession", false, 112 + 20, 1, hmac_line, ""},
        {"StartSessions", true, 276 + 20, 1, "Error receiving Start-ACK: ", hmac_line},
        {"StartACK", false, 160 + 3, 1, hmac_line, ""},
        // The client's test packets come from ::1, the relay's control
        // connection from 127.0.0.1: the server answers only its control peer,
        // so no reflection comes back and the run fails after its report.
        {"StopSessions", true, 308 + 20, 1, "", hmac_line},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.message);
        const int lines_before = count_of(server.err(), hmac_line);
        FlippingRelay relay;
        ASSERT_TRUE(relay.start(row.to_server, row.at));
        // Another client measures meanwhile.
        harness::ProgramRun other;
        std::string error;
        ASSERT_TRUE(other.start(harness::staged_binary(CLIENT_BINARY),
                                {"-s", "127.0.0.1", "-a", "4", "--key-file", keys, "--key-id", "client-2", "-m", "10",
                                 "-i", "50"},
                                {}, &error))
            << error;
        const harness::Finished run = client({"-s", "::1", "--ipv6", "-a", "4", "--key-file", keys, "--key-id",
                                              "client-1", "-m", "1"});
        ASSERT_TRUE(run.exited);
        int status = row.status;
        std::string client_err = row.client_err;
        std::string server_line = row.server_line;
        if (row.random_command && run.err.starts_with("[")) {
            // About once in 85 runs (the keys are new each run) the random
            // octet is one of the three command codes: the server takes that
            // command's length, its HMAC does not verify, and the connection
            // ends without a reply.
            status = 1;
            client_err = "[";  // as when the HMAC block is altered
            server_line = hmac_line;
        }
        EXPECT_EQ(run.status, status) << run.err;
        EXPECT_EQ(run.err.rfind(client_err, 0), 0u) << run.err;
        if (server_line == hmac_line) {
            EXPECT_TRUE(harness::wait_until([&] { return count_of(server.err(), hmac_line) == lines_before + 1; },
                                            5000ms))
                << server.err();
        } else if (!server_line.empty()) {
            EXPECT_TRUE(server.wait_for_err(server_line, 5000ms)) << server.err();
        }
        int other_status = -1;
        ASSERT_TRUE(other.wait_exit(20000ms, &other_status));
        EXPECT_EQ(other_status, 0) << other.err();
        EXPECT_NE(other.out().find("RT Lost packets: 0/10,  RT Loss Ratio: 0.00%\n"), std::string::npos);
    }
}

// One flipped bit in the third of five test packets (on its way to the
// server) or reflections (on their way back). Octet 4 lies in the first
// block, which modes 2 and 4 both encrypt and the HMAC covers, so the
// packet decrypts to other octets and its HMAC does not verify: the server
// discards a test packet unanswered, the client does not count a
// reflection; each counts the discard, and the loss lines count the packet
// lost in the direction it was altered.
struct FlipCase {
    const char *name;
    const char *mode;
    bool to_server;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in FlipCase's namespace.
// Without it a failure would print the struct's raw bytes.
void PrintTo(const FlipCase &c, std::ostream *os) { *os << c.name; }

// SecureServer already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class FlippedTestPacket : public SecureServer, public testing::WithParamInterface<FlipCase> {};

TEST_P(FlippedTestPacket, IsDiscardedCountedAndLost) {
    const FlipCase &c = GetParam();
    constexpr uint16_t kServerTestPort = 20000;  // the client's default -P
    constexpr unsigned kAltered = 2;             // the sequence number of the altered packet
    std::string error;
    harness::PacketFilter filter;
    ASSERT_TRUE(filter.install(&error)) << error;
    using Port = harness::PacketFilter::Port;
    ASSERT_TRUE(filter.alter(c.to_server ? Port::kDestination : Port::kSource, kServerTestPort, kAltered, 4, 0x10,
                             &error))
        << error;
    start({"-a", "7", "--key-file", keys});

    const harness::Finished run = client({"-s", "127.0.0.1", "-a", c.mode, "--key-file", keys, "--key-id",
                                          "client-1", "-m", "5", "--json", "-v"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(filter.dropped(), 1);
    EXPECT_NE(run.err.find("RT Lost packets: 1/5,  RT Loss Ratio: 20.00%\n"), std::string::npos) << run.err;

    const std::vector<nlohmann::json> objects = json_lines(run.out);
    const std::vector<nlohmann::json> packets = of_type(objects, "packet");
    ASSERT_EQ(packets.size(), 5u) << run.out;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i]["sequence"], i);
        EXPECT_EQ(packets[i]["reflected"], i != kAltered) << packets[i];
    }
    // The server numbers only the packets it answers.
    EXPECT_EQ(packets[3]["reflector_sequence"], c.to_server ? 2 : 3);
    const std::vector<nlohmann::json> sessions = of_type(objects, "session");
    ASSERT_EQ(sessions.size(), 1u) << run.out;
    const nlohmann::json &session = sessions[0];
    EXPECT_EQ(session["reflections_matched"], 4);
    EXPECT_EQ(session["rt_lost"], 1);
    EXPECT_EQ(session["fw_lost"], c.to_server ? 1 : 0);
    EXPECT_EQ(session["sw_lost"], c.to_server ? 0 : 1);
    EXPECT_EQ(session["discarded"]["unauthenticated"], c.to_server ? 0 : 1) << session;
    // Named after the loss lines, not taken for loss on the path.
    EXPECT_EQ(count_of(run.err, "Discarded: 1 unauthenticated reply (its HMAC does not verify)\n"), c.to_server ? 0 : 1)
        << run.err;

    const std::string loss_line = c.to_server ? "Session: 0, FW Lost packets: 1/5, FW Loss Ratio: 20.00%\n"
                                              : "Session: 0, FW Lost packets: 0/5, FW Loss Ratio: 0.00%\n";
    ASSERT_TRUE(server.wait_for_err(loss_line, 10000ms)) << server.err();
    const std::string discard_line = "Session: 0, Test packets discarded unanswered (authentication): 1\n";
    EXPECT_EQ(count_of(server.err(), discard_line), c.to_server ? 1 : 0) << server.err();
    if (c.to_server) {
        EXPECT_NE(server.err().find(loss_line + discard_line), std::string::npos) << server.err();
    }
}

// The last argument turns `name` into the test's suffix. GoogleTest accepts letters, digits and
// underscores there and needs the names to be unique, which a new case must respect.
INSTANTIATE_TEST_SUITE_P(
    SecurityModes, FlippedTestPacket,
    testing::Values(FlipCase{"authenticated_to_server", "2", true}, FlipCase{"authenticated_to_client", "2", false},
                    FlipCase{"encrypted_to_server", "4", true}, FlipCase{"encrypted_to_client", "4", false}),
    [](const testing::TestParamInfo<FlipCase> &info) { return std::string(info.param.name); });

}  // namespace
