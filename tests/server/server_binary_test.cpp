// The real server binary in a private network namespace, driven by scripted
// control clients and session senders.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/timestamp.h"
#include "common/version.h"
#include "server/reflector.h"
#include "tests/harness/capabilities.h"
#include "tests/harness/packet_filter.h"
#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"
#include "tests/harness/text.h"
#include "tests/server/control_peer.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// True when the texts occur in `haystack` in this order.
bool in_order(const std::string &haystack, const std::vector<std::string> &texts) {
    std::size_t at = 0;
    for (const std::string &text : texts) {
        at = haystack.find(text, at);
        if (at == std::string::npos) {
            ADD_FAILURE() << "missing in order: " << text;
            return false;
        }
        at += text.size();
    }
    return true;
}

struct TestSession {
    unique_fd udp;
    uint16_t port = 0;         // the sender's port (host order)
    uint16_t server_port = 0;  // the reflector's port (host order)
    AcceptSession accept = {};
};

class RealServer : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    }

    void start(const std::vector<std::string> &args = {}, const harness::RunOptions &options = {}) {
        std::string error;
        ASSERT_TRUE(server.start(SERVER_BINARY, args, options, &error)) << error;
        ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(kTwampControlPort); }, 10s))
            << server.err();
        start_fds = server.count_fds();
    }

    // A configured control connection.
    unique_fd configured(int family = AF_INET, uint32_t mode = kModeUnauthenticated, ServerStart *start = nullptr) {
        unique_fd fd = peer::connect_control(family);
        ServerStart reply;
        EXPECT_TRUE(fd.valid() && peer::handshake(fd.get(), mode, &reply));
        EXPECT_EQ(reply.Accept, kOK);
        if (start != nullptr) {
            *start = reply;
        }
        return fd;
    }

    TestSession open_session(int ctl, uint16_t requested_port = 0, int family = AF_INET, uint8_t dscp = 0,
                             uint32_t timeout_seconds = 10) {
        TestSession s;
        s.udp = peer::udp_socket(family, family == AF_INET6 ? "::1" : "127.0.0.1", &s.port);
        const int ttl = 255;
        setsockopt(s.udp.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
        const int on = 1;
        setsockopt(s.udp.get(), IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
        EXPECT_TRUE(peer::request(ctl, peer::request_session(s.port, requested_port, timeout_seconds, dscp),
                                  &s.accept));
        s.server_port = ntohs(s.accept.Port);
        return s;
    }

    void start_sessions(int ctl) {
        const StartSessions msg = peer::start_sessions();
        StartACK ack;
        ASSERT_TRUE(peer::send_all(ctl, &msg, sizeof msg));
        ASSERT_TRUE(peer::read_exact(ctl, &ack, sizeof ack));
        EXPECT_EQ(ack.Accept, kOK);
    }

    void stop_sessions(int ctl, uint32_t sessions) {
        const StopSessions msg = peer::stop_sessions(sessions);
        ASSERT_TRUE(peer::send_all(ctl, &msg, sizeof msg));
    }

    // Sends one packet and returns the reflection's length (-1: none came).
    int echo(TestSession &s, uint32_t seq, std::size_t length = 14, ReflectorUPacket *back = nullptr,
             int family = AF_INET, milliseconds wait = peer::kReplyWait) {
        ReflectorUPacket scratch;
        EXPECT_TRUE(peer::send_test_packet(s.udp.get(), family, family == AF_INET6 ? "::1" : "127.0.0.1",
                                           s.server_port, seq, length));
        return peer::receive_datagram(s.udp.get(), back != nullptr ? back : &scratch, wait);
    }

    // The descriptors the server holds are those it held after start-up.
    void expect_start_up_descriptors() {
        EXPECT_TRUE(harness::wait_until([this] { return server.count_fds() == start_fds; }, 5s))
            << server.count_fds() << " descriptors, " << start_fds << " at start";
    }

    // The server still serves: a new connection's session reflects a packet.
    void expect_a_new_session_reflects() {
        unique_fd ctl = configured();
        TestSession s = open_session(ctl.get());
        start_sessions(ctl.get());
        EXPECT_EQ(echo(s, 0), 41);
    }

    // Holds the server still (SIGSTOP, and waits until it is stopped).
    void hold() { ASSERT_TRUE(harness::stop_process(server.pid())); }

    void resume() { ASSERT_EQ(kill(server.pid(), SIGCONT), 0); }

    harness::ProgramRun server;
    int start_fds = -1;
};

TEST(ServerStartup, RefusedCommandLinesAndRoot) {
    std::string error;
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    const std::string usage_head = "Usage: pathecho-server [options]\n\nWhere \"options\" are:\n";

    harness::RunOptions as_root;
    as_root.uid = 0;
    as_root.gid = 0;
    harness::Finished root = harness::run_to_exit(SERVER_BINARY, {"-h"}, as_root);
    ASSERT_TRUE(root.exited);
    EXPECT_EQ(root.status, 1);
    EXPECT_EQ(root.err, "pathecho-server should not be run as root\n");
    EXPECT_EQ(root.out, "");

    struct Case {
        std::vector<std::string> args;
        std::string err_start;
    };
    // One line naming the option, the value and the range (or the stray
    // words), then the usage text.
    const Case cases[] = {
        {{"-h"}, "pathecho-server: option requires an argument -- 'h'\n" + usage_head},
        {{"-h", "x"}, usage_head},
        {{"-a", "512"}, "-a 512 refused: 0 to 511\n" + usage_head},
        {{"-a", "abc"}, "-a abc refused: 0 to 511\n" + usage_head},
        {{"-o", "-5"}, "-o -5 refused: 0 to 65535\n" + usage_head},
        {{"-p", "abc"}, "-p abc refused: 1024 to 64535\n" + usage_head},
        {{"-p", "80"}, "-p 80 refused: 1024 to 64535\n" + usage_head},
        {{"-p", "70000"}, "-p 70000 refused: 1024 to 64535\n" + usage_head},
        {{"-v", "server.example"}, "server.example refused: not an option, nor the value of one\n" + usage_head},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const harness::Finished done = harness::run_to_exit(SERVER_BINARY, c.args);
        ASSERT_TRUE(done.exited);
        EXPECT_EQ(done.status, 1);
        EXPECT_EQ(done.err.rfind(c.err_start, 0), 0u) << done.err;
        EXPECT_FALSE(harness::tcp_listening(kTwampControlPort));
    }
}

// The number of arguments is not limited: seven and more start the server.
TEST_F(RealServer, ManyArgumentsStartTheServer) {
    start({"-6", "x", "-p", "40000", "-a", "1", "-v"});
    unique_fd ctl = configured(AF_INET6);
    TestSession first = open_session(ctl.get(), 0, AF_INET6);
    ASSERT_EQ(first.accept.Accept, kOK);
    // Its port taken, the next is drawn from -p's range.
    TestSession second = open_session(ctl.get(), first.server_port, AF_INET6);
    EXPECT_EQ(second.accept.Accept, kOK);
    EXPECT_GE(second.server_port, 40000);
    EXPECT_LE(second.server_port, 40999);
}

// --help and --version open nothing, so they are answered even to root.
TEST(ServerStartup, HelpAndVersionBeforeTheRootCheck) {
    std::string error;
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    harness::RunOptions as_root;
    as_root.uid = 0;
    as_root.gid = 0;
    for (const harness::RunOptions &options : {as_root, harness::RunOptions{}}) {
        SCOPED_TRACE(options.uid);
        const harness::Finished help = harness::run_to_exit(SERVER_BINARY, {"-v", "--help"}, options);
        ASSERT_TRUE(help.exited);
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        EXPECT_TRUE(in_order(help.out, {"Usage: pathecho-server [options]\n", "-p port_min", "[default: 20000]",
                                        "--ipv6", "--help", "--version"}))
            << help.out;

        const harness::Finished version = harness::run_to_exit(SERVER_BINARY, {"--version"}, options);
        ASSERT_TRUE(version.exited);
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, std::string("pathecho-server ") + kPathechoVersion + "\n");
        EXPECT_EQ(version.err, "");
    }
    EXPECT_FALSE(harness::tcp_listening(kTwampControlPort));
}

// Where ports below 1024 need a privilege, the refusal says which.
TEST(ServerStartup, PrivilegedPortRefusalNamesPortAndCapability) {
    std::string error;
    harness::NetworkOptions reserved;
    reserved.privileged_ports_reserved = true;
    ASSERT_TRUE(harness::enter_private_network(&error, reserved)) << error;
    const harness::Finished done = harness::run_to_exit(SERVER_BINARY, {});
    ASSERT_TRUE(done.exited);
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err,
              "Error on binding TCP [0.0.0.0]:862 (TWAMP-Control): " + std::string(strerror(EACCES)) +
                  "\nTCP port 862 needs the capability cap_net_bind_service (see the README)\n");
    EXPECT_EQ(done.out, "");
}

// Each configuration in a test process (and namespace) of its own: a server
// that closed connections leaves port 862 in TIME_WAIT for a while.
struct GreetingCase {
    std::vector<std::string> args;
    uint32_t modes;
    bool aborts;  // no security mode offered: greeting, then closed
    const char *name;
};

class Greeting : public RealServer, public testing::WithParamInterface<GreetingCase> {};

TEST_P(Greeting, OctetsAndWhatFollows) {
    start(GetParam().args);
    unique_fd fd = peer::connect_control();
    ServerGreeting greet;
    ASSERT_TRUE(peer::read_exact(fd.get(), &greet, sizeof greet));
    EXPECT_EQ(ntohl(greet.Modes), GetParam().modes);
    EXPECT_EQ(ntohl(greet.Count), 1024u);
    for (const uint8_t octet : greet.Unused) {
        EXPECT_EQ(octet, 0);
    }
    for (const uint8_t octet : greet.MBZ) {
        EXPECT_EQ(octet, 0);
    }
    for (int i = 0; i < 16; i++) {
        EXPECT_LE(greet.Challenge[i], 15);
        EXPECT_LE(greet.Salt[i], 15);
    }
    if (GetParam().aborts) {
        EXPECT_TRUE(peer::closed_by_peer(fd.get()));
        EXPECT_TRUE(server.wait_for_err(
            "[127.0.0.1] Sent ServerGreeting message with Mode 0! Abort: no security mode offered\n", 5s))
            << server.err();
        expect_start_up_descriptors();
    } else {
        // Standard output is line-buffered: the line is in the file while
        // the server still runs.
        EXPECT_TRUE(server.wait_for_out("Sent ServerGreeting message to 127.0.0.1\n", 5s)) << server.out();
        EXPECT_TRUE(server.running());
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Greeting,
                         testing::Values(GreetingCase{{}, 1, false, "Default"},
                                         GreetingCase{{"-o", "7"}, 33, false, "ReflectOctets"},
                                         GreetingCase{{"-a", "0"}, 0, true, "NoMode"},
                                         GreetingCase{{"-a", "32"}, 32, true, "NoSecurityMode"}),
                         [](const testing::TestParamInfo<GreetingCase> &info) { return info.param.name; });

// A connection the server closed itself waits in TIME_WAIT on port 862: a
// server started again at once must still be able to listen there, and a
// second server must not.
TEST_F(RealServer, RestartsAtOnceAfterClosingAConnectionItself) {
    start();
    unique_fd refused = peer::connect_control();
    ServerStart reply;
    ASSERT_TRUE(peer::handshake(refused.get(), kModeAuthenticated, &reply));  // not offered: refused, closed
    EXPECT_TRUE(peer::closed_by_peer(refused.get()));
    refused.reset();

    harness::ProgramRun second;
    std::string error;
    ASSERT_TRUE(second.start(SERVER_BINARY, {}, {}, &error)) << error;
    int status = 0;
    EXPECT_TRUE(second.wait_exit(5s, &status)) << "a second server shares the port";
    EXPECT_NE(status, 0);

    server.stop();
    start();
    EXPECT_TRUE(server.running()) << server.err();
}

TEST_F(RealServer, ModesAcceptedAndRefused) {
    start();
    ServerStart first;
    ServerStart second;
    unique_fd a = configured(AF_INET, kModeUnauthenticated, &first);
    unique_fd b = configured(AF_INET, 0x121, &second);  // extra bits are kept, not refused
    EXPECT_NE(first.StartTime.integer, 0u);
    EXPECT_EQ(std::memcmp(&first.StartTime, &second.StartTime, sizeof first.StartTime), 0);

    unique_fd refused = peer::connect_control();
    ServerStart start;
    ASSERT_TRUE(peer::handshake(refused.get(), kModeAuthenticated, &start));
    EXPECT_EQ(start.Accept, kAspectNotSupported);
    EXPECT_EQ(start.StartTime.integer, 0u);
    EXPECT_EQ(start.StartTime.fractional, 0u);
    EXPECT_TRUE(peer::closed_by_peer(refused.get()));
    EXPECT_TRUE(server.wait_for_err("The client does not support any usable Mode: a security mode not offered chosen\n",
                                    5s))
        << server.err();
}

TEST_F(RealServer, EleventhConnectionIsGreetedWithNoModeAndClosed) {
    start();
    std::vector<unique_fd> clients;
    for (int i = 0; i < 10; i++) {
        clients.push_back(configured());
    }
    unique_fd eleventh = peer::connect_control();
    ServerGreeting greet;
    ASSERT_TRUE(peer::read_exact(eleventh.get(), &greet, sizeof greet));
    EXPECT_EQ(greet.Modes, 0u);
    EXPECT_TRUE(peer::closed_by_peer(eleventh.get()));
    // The reason is the full table, not whatever errno an earlier call left.
    EXPECT_TRUE(server.wait_for_err(
        "[127.0.0.1] Sent ServerGreeting message with Mode 0! Abort: all connection slots are in use\n", 5s))
        << server.err();
    // The ten carry on.
    TestSession s = open_session(clients[9].get());
    EXPECT_EQ(s.accept.Accept, kOK);
    clients.clear();
    expect_start_up_descriptors();
}

// The operator's limits: a connection beyond --max-connections is greeted
// with no mode, the line naming its address; one session beyond
// --max-sessions is refused; the stop counts the connections turned away.
TEST_F(RealServer, LimitsTheOperatorSets) {
    start({"--max-connections", "2", "--max-sessions", "3"});
    unique_fd a = configured();
    unique_fd b = configured();
    for (int i = 0; i < 2; i++) {
        unique_fd extra = peer::connect_control();
        ServerGreeting greet;
        ASSERT_TRUE(peer::read_exact(extra.get(), &greet, sizeof greet));
        EXPECT_EQ(greet.Modes, 0u);
        EXPECT_TRUE(peer::closed_by_peer(extra.get()));
    }
    EXPECT_EQ(harness::count_of(server.err(),
                                "[127.0.0.1] Sent ServerGreeting message with Mode 0! Abort: all connection slots are in use\n"),
              2)
        << server.err();
    const uint8_t expected[] = {kOK, kOK, kOK, kTemporaryResourceLimitation};
    for (const uint8_t accept : expected) {
        AcceptSession acc;
        ASSERT_TRUE(peer::request(b.get(), peer::request_session(40000, 0), &acc));
        EXPECT_EQ(acc.Accept, accept);
    }
    EXPECT_TRUE(server.wait_for_err("kTemporaryResourceLimitation: used_sockets [6], sess_no [3]\n", 5s))
        << server.err();
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    int status = -1;
    ASSERT_TRUE(server.wait_exit(5s, &status));
    EXPECT_EQ(status, 0);
    EXPECT_NE(server.err().find("Connections turned away, all 2 slots in use: 2\n"), std::string::npos)
        << server.err();
}

// Each session's loss lines follow a line that names it: sender address and
// port, SID and mode; with several connections the indexes repeat, the
// names do not.
TEST_F(RealServer, SessionLinesNameTheirSession) {
    start();
    unique_fd first = configured();
    unique_fd second = configured();
    TestSession a = open_session(first.get());
    TestSession b = open_session(second.get());
    start_sessions(first.get());
    start_sessions(second.get());
    ASSERT_EQ(echo(a, 0), 41);
    first.reset();  // a started session reports as its connection closes
    second.reset();
    EXPECT_TRUE(server.wait_for_err("no test packet received\n", 5s)) << server.err();
    const std::string err = server.err();
    for (const TestSession *s : {&a, &b}) {
        char sid[64];
        uint32_t words[4];
        std::memcpy(words, s->accept.SID, sizeof words);
        snprintf(sid, sizeof sid, "0x%04X.%04X.%04X.%04X", ntohl(words[0]), ntohl(words[1]), ntohl(words[2]),
                 ntohl(words[3]));
        const std::string name = "Session: 0, Sender: [127.0.0.1]:" + std::to_string(s->port) + ", SID: " + sid +
                                 ", Mode: 1\n";
        const std::string loss = s == &a ? "Session: 0, FW Lost packets: 0/1, FW Loss Ratio: 0.00%\n"
                                         : "Session: 0, FW Lost packets: 0/0, no test packet received\n";
        EXPECT_NE(err.find(name + loss), std::string::npos) << name << err;
    }
}

// A firewall that drops the reflections on their way out makes every send
// fail: one line a second per session, the rest counted and the count
// printed, so the lines and the count add up to the packets.
TEST_F(RealServer, FailedSendsAreReportedOnceASecondWithACount) {
    start();
    unique_fd ctl = configured();
    TestSession blocked = open_session(ctl.get());
    TestSession open = open_session(ctl.get());
    start_sessions(ctl.get());
    harness::PacketFilter filter;
    std::string error;
    ASSERT_TRUE(filter.install(&error) && filter.drop_sent_from(blocked.server_port, &error)) << error;
    constexpr int kPackets = 20;
    for (uint32_t seq = 0; seq < kPackets; seq++) {
        ASSERT_TRUE(peer::send_test_packet(blocked.udp.get(), AF_INET, "127.0.0.1", blocked.server_port, seq, 14));
    }
    // Served after the blocked session's queue in the same pass at the latest.
    ASSERT_EQ(echo(open, 0), 41);
    ctl.reset();
    ASSERT_TRUE(server.wait_for_err("Session: 1, FW Lost packets: 0/1", 5s)) << server.err();
    const std::string err = server.err();
    const int shown = harness::count_of(err, "[127.0.0.1] Failed to send TWAMP-Test packet: " +
                                                 std::string(strerror(EPERM)) + "\n");
    uint64_t held = 0;
    const std::regex counts("([0-9]+) more lines about the test packets of port [0-9]+ not shown\n|"
                            "Session: 0, Lines about its test packets not shown: ([0-9]+)\n");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), counts); it != std::sregex_iterator(); ++it) {
        held += std::stoull((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    }
    EXPECT_GE(shown, 1) << err;
    EXPECT_EQ(static_cast<uint64_t>(shown) + held, static_cast<uint64_t>(kPackets)) << err;
    EXPECT_GE(held, static_cast<uint64_t>(kPackets / 2)) << err;
    EXPECT_NE(err.find("Session: 0, FW Lost packets: 0/20, FW Loss Ratio: 0.00%\n"), std::string::npos) << err;
}

// RFC 6038: a request whose padding cannot hold the octets to reflect and
// what this reflector truncates is refused with Accept 3, its octets echoed;
// an accepted one gets the sender's first L padding octets back at octet 41.
TEST_F(RealServer, ReflectOctetsAdmittedAndReflected) {
    start({"-o", "5"});
    unique_fd ctl = configured(AF_INET, kModeUnauthenticated | kModeReflectOctets);
    uint16_t sender_port = 0;
    unique_fd udp = peer::udp_socket(AF_INET, "127.0.0.1", &sender_port);
    const struct {
        uint32_t padding;
        uint16_t length;
        uint8_t accept;
    } cases[] = {{34, 8, kAspectNotSupported}, {8, 8, kAspectNotSupported}, {35, 8, kOK}};
    AcceptSession accepted{};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.padding);
        RequestSession req = peer::request_session(sender_port, 0);
        req.PaddingLength = htonl(c.padding);
        req.OctetsToBeReflected = htons(0xABCD);
        req.PadLenghtToReflect = htons(c.length);
        AcceptSession acc;
        ASSERT_TRUE(peer::request(ctl.get(), req, &acc));
        EXPECT_EQ(acc.Accept, c.accept);
        EXPECT_EQ(ntohs(acc.ReflectedOctets), 0xABCD);
        if (c.accept != kOK) {
            EXPECT_EQ(acc.Port, 0);
        } else {
            accepted = acc;
        }
    }
    start_sessions(ctl.get());
    uint8_t datagram[14 + 40] = {};
    datagram[3] = 5;  // sender number 5
    for (std::size_t i = 14; i < sizeof datagram; i++) {
        datagram[i] = static_cast<uint8_t>(i - 14);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = accepted.Port;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(udp.get(), datagram, sizeof datagram, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(sizeof datagram));
    ReflectorUPacket back;
    ASSERT_EQ(peer::receive_datagram(udp.get(), &back), static_cast<int>(sizeof datagram));
    const auto *octets = reinterpret_cast<const uint8_t *>(&back);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(octets[41 + i], i) << "octet " << 41 + i;
    }
}

TEST_F(RealServer, Admission) {
    start({"-o", "513"});
    unique_fd ctl = configured(AF_INET, kModeUnauthenticated | kModeReflectOctets);
    uint16_t free_port = 0;
    { unique_fd probe = peer::udp_socket(AF_INET, "127.0.0.1", &free_port); }

    RequestSession req = peer::request_session(40000, free_port);
    req.OctetsToBeReflected = htons(0xA1B2);
    AcceptSession first;
    ASSERT_TRUE(peer::request(ctl.get(), req, &first));
    const TWAMPTimestamp now = get_timestamp();
    EXPECT_EQ(first.Accept, kOK);
    EXPECT_EQ(ntohs(first.Port), free_port);
    EXPECT_EQ(std::memcmp(first.SID, &req.ReceiverAddress, 4), 0);
    uint32_t sid_seconds;
    std::memcpy(&sid_seconds, first.SID + 4, 4);
    EXPECT_LE(ntohl(now.integer) - ntohl(sid_seconds), 2u);
    EXPECT_EQ(first.ReflectedOctets, req.OctetsToBeReflected);
    const uint8_t *server_octets = reinterpret_cast<const uint8_t *>(&first.ServerOctets);
    EXPECT_EQ(server_octets[0], 0x02);
    EXPECT_EQ(server_octets[1], 0x01);

    AcceptSession second;
    ASSERT_TRUE(peer::request(ctl.get(), req, &second));  // the same port again
    EXPECT_EQ(second.Accept, kOK);
    EXPECT_GE(ntohs(second.Port), 20000);
    EXPECT_LE(ntohs(second.Port), 20999);

    for (int i = 2; i < 10; i++) {
        AcceptSession more;
        ASSERT_TRUE(peer::request(ctl.get(), peer::request_session(40000, 0), &more));
        EXPECT_EQ(more.Accept, kOK);
        EXPECT_NE(more.Port, 0);  // port 0 asked: the system's port is announced
    }
    AcceptSession eleventh;
    ASSERT_TRUE(peer::request(ctl.get(), peer::request_session(40000, 0), &eleventh));
    EXPECT_EQ(eleventh.Accept, kTemporaryResourceLimitation);
    EXPECT_EQ(eleventh.Port, 0);
    for (const uint8_t octet : eleventh.SID) {
        EXPECT_EQ(octet, 0);
    }
    // Listener, control connection and ten test sockets.
    EXPECT_TRUE(server.wait_for_err("kTemporaryResourceLimitation: used_sockets [12], sess_no [10]\n", 5s));

    // Outside reflect-octets mode both octet fields stay zero.
    unique_fd plain = configured();
    AcceptSession p;
    ASSERT_TRUE(peer::request(plain.get(), req, &p));
    EXPECT_EQ(p.ReflectedOctets, 0);
    EXPECT_EQ(p.ServerOctets, 0);
}

TEST_F(RealServer, SessionReflectsCountsAndReportsItsForwardLoss) {
    start();
    unique_fd ctl = configured();
    TestSession s = open_session(ctl.get(), 0, AF_INET, 0x2E);
    ReflectorUPacket back;
    EXPECT_EQ(echo(s, 0, 14, nullptr, AF_INET, 300ms), -1) << "reflected before StartSessions";  // waits
    start_sessions(ctl.get());
    EXPECT_EQ(peer::receive_datagram(s.udp.get(), &back), 41);  // the early packet, now

    for (const uint32_t seq : {1u, 2u, 5u, 6u, 7u}) {  // 3 and 4 lost on the way
        ASSERT_EQ(echo(s, seq, 14, &back), 41);
        EXPECT_EQ(ntohl(back.sender_seq_number), seq);
        EXPECT_EQ(back.sender_ttl, 255);
    }
    EXPECT_EQ(ntohl(back.seq_number), 5u);
    // The reflection carries the session's DSCP.
    std::memset(&back, 0, sizeof back);
    ASSERT_TRUE(peer::send_test_packet(s.udp.get(), AF_INET, "127.0.0.1", s.server_port, 8, 14));
    char control[64];
    iovec iov = {&back, sizeof back};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ASSERT_EQ(peer::nothing_arrives(s.udp.get(), 5s), false);
    ASSERT_EQ(recvmsg(s.udp.get(), &msg, 0), 41);
    const cmsghdr *c = CMSG_FIRSTHDR(&msg);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->cmsg_type, IP_TOS);
    EXPECT_EQ(*CMSG_DATA(c), 0xB8);

    // StopSessions and an immediate close: the loss line still comes, once.
    stop_sessions(ctl.get(), 1);
    ctl.reset();
    EXPECT_TRUE(server.wait_for_err("Session: 0, FW Lost packets: 2/9, FW Loss Ratio: 22.22%\n", 5s))
        << server.err();
    expect_start_up_descriptors();
    EXPECT_EQ(harness::count_of(server.err(), "Session: 0, FW Lost"), 1);
}

TEST_F(RealServer, StoppedSessionKeepsReflectingForItsTimeoutThenEnds) {
    start();
    unique_fd ctl = configured();
    TestSession s = open_session(ctl.get(), 0, AF_INET, 0, 1);  // Timeout 1 s
    start_sessions(ctl.get());
    ASSERT_EQ(echo(s, 0), 41);
    stop_sessions(ctl.get(), 1);
    EXPECT_TRUE(server.wait_for_err("Session: 0, FW Lost packets: 0/1, FW Loss Ratio: 0.00%\n", 10s))
        << server.err();
    EXPECT_EQ(echo(s, 1, 14, nullptr, AF_INET, 300ms), -1);  // ended: the socket is closed
    // The connection stays, back in the configured state.
    TestSession again = open_session(ctl.get());
    EXPECT_EQ(again.accept.Accept, kOK);
}

TEST_F(RealServer, NewSessionsRightAfterStopSessions) {
    start();
    unique_fd ctl = configured();
    TestSession s = open_session(ctl.get());
    start_sessions(ctl.get());
    ASSERT_EQ(echo(s, 0), 41);
    stop_sessions(ctl.get(), 1);
    TestSession next = open_session(ctl.get());  // ends the stopped one at once
    EXPECT_EQ(next.accept.Accept, kOK);
    EXPECT_TRUE(server.wait_for_err("Session: 0, FW Lost packets: 0/1, FW Loss Ratio: 0.00%\n", 5s));
    start_sessions(ctl.get());
    EXPECT_EQ(echo(next, 0), 41);
}

TEST_F(RealServer, VerboseTracesInOrder) {
    start({"-v"});
    unique_fd ctl = configured();
    TestSession s = open_session(ctl.get());
    start_sessions(ctl.get());
    ASSERT_EQ(echo(s, 0), 41);
    stop_sessions(ctl.get(), 1);
    ctl.reset();
    ASSERT_TRUE(server.wait_for_err("Session: 0, FW Lost packets: 0/1", 5s)) << server.err();
    EXPECT_TRUE(in_order(server.out(), {"Sent ServerGreeting message to 127.0.0.1\n",
                                        "ServerStart message sent to 127.0.0.1\n",
                                        "StartACK message sent to 127.0.0.1\n"}))
        << server.out();
    EXPECT_TRUE(in_order(server.err(),
                         {"Received SetUpResponse message from 127.0.0.1 with mode 1\n",
                          "Server 127.0.0.1 received RequestTWSession message\n", "SID: 0x7F000001.",
                          "\tSnd@\t,\tTime\t, Snd#\t, Rcv#\t, SndPt\t, RcvPt\t,  Sync\t, TTL\t, SndTOS, FW_TOS, Int D\t, "
                          "FWD [ms]\n",
                          "127.0.0.1\t,", "Cleanup client 127.0.0.1\n",
                          "Session: 0, FW Lost packets: 0/1, FW Loss Ratio: 0.00%\n"}))
        << server.err();
}

TEST_F(RealServer, Ipv6) {
    start({"-6", "x"});
    unique_fd ctl = configured(AF_INET6);
    TestSession s = open_session(ctl.get(), 0, AF_INET6);
    ASSERT_EQ(s.accept.Accept, kOK);
    start_sessions(ctl.get());
    ReflectorUPacket back;
    EXPECT_EQ(echo(s, 3, 60, &back, AF_INET6), 60);
    EXPECT_EQ(ntohl(back.sender_seq_number), 3u);
    EXPECT_TRUE(server.wait_for_out("Sent ServerGreeting message to ::1\n", 5s));
}

TEST_F(RealServer, TestPacketsFromOtherHostsAreNotReflected) {
    start();
    unique_fd ctl = configured();
    TestSession s = open_session(ctl.get());
    start_sessions(ctl.get());
    uint16_t port = 0;
    unique_fd stranger = peer::udp_socket(AF_INET, "127.0.0.2", &port);
    ASSERT_TRUE(peer::send_test_packet(stranger.get(), AF_INET, "127.0.0.1", s.server_port, 0, 14));
    EXPECT_TRUE(peer::nothing_arrives(s.udp.get(), 300ms));
    ReflectorUPacket back;
    ASSERT_EQ(echo(s, 0, 14, &back), 41);
    EXPECT_EQ(ntohl(back.seq_number), 0u);
}

// A peer floods RequestSessions and never reads; another client still
// completes a whole session, and the flooder is released.
TEST_F(RealServer, PeerThatNeverReadsCannotStallTheServer) {
    // Small TCP send buffers in this namespace, so that the server's buffer
    // towards the flooder fills after a few hundred replies.
    std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 4096 4096\n";
    std::ofstream("/proc/sys/net/ipv4/tcp_rmem") << "4096 4096 4096\n";
    start();
    unique_fd flooder = configured();
    std::vector<uint8_t> burst;
    const RequestSession req = peer::request_session(40000, 0);
    for (int i = 0; i < 36; i++) {
        const auto *octets = reinterpret_cast<const uint8_t *>(&req);
        burst.insert(burst.end(), octets, octets + sizeof req);
    }
    // Until the server gives the flooder up, which ends our sends too.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int round = 0; round < 100000 && std::chrono::steady_clock::now() < deadline; round++) {
        if (send(flooder.get(), burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            if (errno != EAGAIN) {
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_TRUE(server.wait_for_err("[127.0.0.1] Failed to send the Accept-Session message: ", 10s))
        << harness::count_of(server.err(), "\n") << " lines";

    unique_fd ctl = configured();
    TestSession s = open_session(ctl.get());
    start_sessions(ctl.get());
    EXPECT_EQ(echo(s, 0), 41);
    EXPECT_TRUE(server.running());
    ctl.reset();
    flooder.reset();
    expect_start_up_descriptors();
}

// Resets and closes at every step of the handshake leave nothing behind.
TEST_F(RealServer, PeersThatGoAwayMidHandshake) {
    start();
    const SetUpResponse resp = peer::set_up_response(kModeUnauthenticated);
    for (int step = 0; step < 6; step++) {
        for (const bool reset : {false, true}) {
            SCOPED_TRACE(std::to_string(step) + (reset ? " reset" : " close"));
            unique_fd fd = peer::connect_control();
            ServerGreeting greet;
            if (step >= 1) {
                ASSERT_TRUE(peer::read_exact(fd.get(), &greet, sizeof greet));
            }
            if (step == 2) {
                ASSERT_TRUE(peer::send_all(fd.get(), &resp, 20));  // half a message
            }
            if (step >= 3) {
                ServerStart start;
                ASSERT_TRUE(peer::send_all(fd.get(), &resp, sizeof resp));
                ASSERT_TRUE(peer::read_exact(fd.get(), &start, sizeof start));
            }
            if (step >= 4) {
                AcceptSession accept;
                ASSERT_TRUE(peer::request(fd.get(), peer::request_session(40000, 0), &accept));
            }
            if (step >= 5) {
                start_sessions(fd.get());
            }
            if (reset) {
                const linger hard = {1, 0};
                setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            fd.reset();
            expect_start_up_descriptors();
        }
    }
    expect_a_new_session_reflects();
}

// Replies to a peer that has already gone: the first draws a reset, the later
// ones fail, and none may kill the server (SIGPIPE).
TEST_F(RealServer, RepliesToAPeerThatHasGoneDoNotKillTheServer) {
    start();
    unique_fd gone = configured();
    std::vector<uint8_t> requests;
    const RequestSession req = peer::request_session(40000, 0);
    for (int i = 0; i < 10; i++) {
        const auto *octets = reinterpret_cast<const uint8_t *>(&req);
        requests.insert(requests.end(), octets, octets + sizeof req);
    }
    // Held still, the server finds the requests and the close together.
    hold();
    ASSERT_TRUE(peer::send_all(gone.get(), requests.data(), requests.size()));
    gone.reset();
    resume();

    EXPECT_TRUE(server.wait_for_err("[127.0.0.1] Failed to send the Accept-Session message: ", 5s)) << server.err();
    EXPECT_TRUE(server.running());
    expect_start_up_descriptors();
    expect_a_new_session_reflects();
}

// A packet that waits in the socket while the server is stopped is stamped
// when it arrived: the wait is the reflector's holding time, not path delay.
TEST_F(RealServer, PacketWaitingWhileStoppedIsStampedOnArrival) {
    start();
    unique_fd ctl = configured();
    TestSession s = open_session(ctl.get());
    start_sessions(ctl.get());
    ASSERT_EQ(echo(s, 0), 41);  // the kernel turns receive stamping on lazily

    constexpr auto kStop = 200ms;
    ASSERT_TRUE(harness::stop_process(server.pid()));
    const TWAMPTimestamp sent = get_timestamp();
    ASSERT_TRUE(peer::send_test_packet(s.udp.get(), AF_INET, "127.0.0.1", s.server_port, 1, 14));
    std::this_thread::sleep_for(kStop);
    ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
    ReflectorUPacket back;
    ASSERT_EQ(peer::receive_datagram(s.udp.get(), &back), 41);

    const int64_t t1 = static_cast<int64_t>(get_usec(&sent));
    const int64_t t2 = static_cast<int64_t>(get_usec(&back.receive_time));
    const int64_t t3 = static_cast<int64_t>(get_usec(&back.time));
    EXPECT_LT(t2 - t1, t3 - t2);
    EXPECT_GE(t3 - t2, std::chrono::microseconds(kStop).count() * 3 / 4);
}

// Out of descriptors: one report, no spinning, and full recovery.
TEST_F(RealServer, AcceptOutOfDescriptorsRecovers) {
    harness::RunOptions options;
    options.nofile_limit = 8;
    start({}, options);
    std::vector<unique_fd> held;
    unique_fd waiting;
    for (int i = 0; i < 8 && !waiting.valid(); i++) {
        unique_fd fd = peer::connect_control();
        ServerGreeting greet;
        if (peer::read_exact(fd.get(), &greet, sizeof greet, 1500ms)) {
            held.push_back(std::move(fd));
        } else {
            waiting = std::move(fd);  // in the backlog: no descriptor left for it
        }
    }
    ASSERT_TRUE(waiting.valid());
    ASSERT_FALSE(held.empty());
    EXPECT_TRUE(server.wait_for_err("Error in accept: Too many open files\n", 5s)) << server.err();
    EXPECT_TRUE(peer::nothing_arrives(waiting.get(), 1500ms));  // past the one-second re-check
    EXPECT_EQ(harness::count_of(server.err(), "Error in accept"), 1);

    held.pop_back();  // the server closes that connection and can take the waiting one
    ServerGreeting greet;
    EXPECT_TRUE(peer::read_exact(waiting.get(), &greet, sizeof greet));
    EXPECT_EQ(ntohl(greet.Modes), 1u);
}

// With a file capability to bind port 862, nothing of it is left once bound.
TEST_F(RealServer, GivesUpCapabilitiesAfterBinding) {
    const std::string binary = harness::staged_binary(SERVER_BINARY);
    ASSERT_TRUE(harness::grant_bind_capability(binary)) << strerror(errno);
    start();
    harness::expect_no_capabilities(server.pid());
    unique_fd ctl = configured();
    EXPECT_TRUE(ctl.valid());
}

// SIGTERM and SIGINT: every started session still open reports its forward
// loss in slot and session order, admitted ones close silently, exit 0.
class CleanStop : public RealServer, public testing::WithParamInterface<int> {};

TEST_P(CleanStop, OpenSessionsReportTheirLossAndTheServerExitsWithZero) {
    start();
    unique_fd first = configured();
    TestSession a = open_session(first.get());
    TestSession b = open_session(first.get());
    start_sessions(first.get());
    for (const uint32_t seq : {0u, 1u, 3u}) {  // 2 lost on the way
        ASSERT_EQ(echo(a, seq), 41);
    }
    ASSERT_EQ(echo(b, 7), 41);
    unique_fd second = configured();
    TestSession admitted = open_session(second.get());
    unique_fd third = configured();
    TestSession c = open_session(third.get());
    start_sessions(third.get());  // started, nothing reflected

    ASSERT_EQ(kill(server.pid(), GetParam()), 0);
    int status = -1;
    ASSERT_TRUE(server.wait_exit(5s, &status));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(in_order(server.err(), {"Session: 0, FW Lost packets: 1/4, FW Loss Ratio: 25.00%\n",
                                        "Session: 1, FW Lost packets: 0/1, FW Loss Ratio: 0.00%\n",
                                        "Session: 0, FW Lost packets: 0/0, no test packet received\n"}))
        << server.err();
    EXPECT_EQ(harness::count_of(server.err(), "FW Lost packets: "), 3);
    EXPECT_EQ(harness::count_of(server.err(), "nan"), 0);
    for (const int ctl : {first.get(), second.get(), third.get()}) {
        EXPECT_TRUE(peer::closed_by_peer(ctl));
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, CleanStop, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int> &info) {
                             return std::string(info.param == SIGTERM ? "Term" : "Int");
                         });

// A SIGSTOP / SIGCONT (or a debugger) interrupts the wait: no failure, the
// server carries on, idle or testing.
TEST_F(RealServer, StopAndContinueSignalsAreNoFailure) {
    start();
    hold();
    resume();
    unique_fd ctl = configured();
    TestSession s = open_session(ctl.get());
    start_sessions(ctl.get());
    ASSERT_EQ(echo(s, 0), 41);
    for (uint32_t seq = 1; seq <= 3; seq++) {
        SCOPED_TRACE(seq);
        hold();
        ASSERT_TRUE(peer::send_test_packet(s.udp.get(), AF_INET, "127.0.0.1", s.server_port, seq, 14));
        resume();
        ReflectorUPacket back;
        ASSERT_EQ(peer::receive_datagram(s.udp.get(), &back), 41);
        EXPECT_EQ(ntohl(back.sender_seq_number), seq);
    }
    hold();
    resume();
    EXPECT_TRUE(server.running());
    EXPECT_EQ(harness::count_of(server.err(), "Error in"), 0) << server.err();
    expect_a_new_session_reflects();
}

// Datagrams queued while the server is held: each readiness takes a bounded
// batch, so a second session is served before the first has been drained,
// and every datagram is reflected in its session's order.
TEST_F(RealServer, DrainTakesABoundedBatchPerReadiness) {
    start();
    unique_fd ctl = configured();
    TestSession a = open_session(ctl.get());
    AcceptSession accept_b;  // reflects to a's port too, so that one socket sees the order
    ASSERT_TRUE(peer::request(ctl.get(), peer::request_session(a.port, 0), &accept_b));
    ASSERT_EQ(accept_b.Accept, kOK);
    start_sessions(ctl.get());

    constexpr uint32_t kQueued = 150;
    constexpr uint32_t kSessionBSeq = 1000000;
    hold();
    for (uint32_t seq = 0; seq < kQueued; seq++) {
        ASSERT_TRUE(peer::send_test_packet(a.udp.get(), AF_INET, "127.0.0.1", a.server_port, seq, 14 + seq % 147));
    }
    ASSERT_TRUE(
        peer::send_test_packet(a.udp.get(), AF_INET, "127.0.0.1", ntohs(accept_b.Port), kSessionBSeq, 14));
    resume();

    std::vector<uint32_t> order;
    ReflectorUPacket back;
    for (uint32_t i = 0; i <= kQueued; i++) {
        ASSERT_GT(peer::receive_datagram(a.udp.get(), &back), 0) << "after " << order.size();
        order.push_back(ntohl(back.sender_seq_number));
    }
    const auto b_at = std::find(order.begin(), order.end(), kSessionBSeq);
    ASSERT_NE(b_at, order.end());
    EXPECT_LE(b_at - order.begin(), kDrainBound);  // before a's (bound + 1)-th
    order.erase(b_at);
    for (uint32_t seq = 0; seq < kQueued; seq++) {
        ASSERT_EQ(order[seq], seq);
    }
}

}  // namespace
