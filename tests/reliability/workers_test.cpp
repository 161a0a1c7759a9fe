// The real server with --workers 4: STAMP senders and TWAMP test sessions at
// once on a path that loses chosen packets, every count and line exact, the
// capabilities of every thread, and test sessions handed to the threads and
// back in a loop while traffic flows.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/security/hmac_sha256.h"
#include "common/security/stamp_auth.h"
#include "common/stamp.h"
#include "common/twamp.h"
#include "common/unique_fd.h"
#include "tests/harness/capabilities.h"
#include "tests/harness/packet_filter.h"
#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"
#include "tests/harness/text.h"
#include "tests/server/control_peer.h"

using namespace std::chrono_literals;
using harness::PacketFilter;
using std::chrono::milliseconds;

namespace {

constexpr const char *kWorkers = "4";
constexpr unsigned kSenderSeqOffset = 0;     // of a sender packet (TWAMP and STAMP)
constexpr unsigned kReflectedSeqOffset = 24; // the sender's number in a reflection
constexpr uint16_t kFirstClientPort = 20000;

// One datagram waiting on `fd` within `wait`, into `octets`; its length or -1.
int receive(int fd, uint8_t (&octets)[kMaxTestPacket], milliseconds wait) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) {
        return -1;
    }
    return static_cast<int>(recv(fd, octets, sizeof octets, MSG_DONTWAIT));
}

uint32_t word_at(const uint8_t *octets, unsigned offset) {
    uint32_t word;
    std::memcpy(&word, octets + offset, sizeof word);
    return ntohl(word);
}

bool nothing_waiting(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// A STAMP Session-Sender or the sender of one TWAMP test session: its socket
// and the reflector's numbers of the replies it got, in order.
struct Sender {
    unique_fd fd;
    uint16_t port = 0;         // its own
    uint16_t server_port = 0;  // where its packets go
    std::vector<uint32_t> numbers;

    explicit Sender(uint16_t to) : server_port(to) { fd = peer::udp_socket(AF_INET, "127.0.0.1", &port); }

    // A 44-octet packet (the STAMP base length; a TWAMP reflector reads its
    // first 14) with sender number `seq`.
    bool send(uint32_t seq) const {
        return peer::send_test_packet(fd.get(), AF_INET, "127.0.0.1", server_port, seq, kStampBaseLength);
    }

    // The reply to `seq` within `wait`, its reflector number kept.
    bool reply_to(uint32_t seq, milliseconds wait = 5s) {
        uint8_t octets[kMaxTestPacket];
        const int got = receive(fd.get(), octets, wait);
        if (got < static_cast<int>(kSenderHeaderLength) || word_at(octets, kReflectedSeqOffset) != seq) {
            return false;
        }
        numbers.push_back(word_at(octets, 0));
        return true;
    }
};

// 0, 1, ... n - 1.
std::vector<uint32_t> from_zero(std::size_t n) {
    std::vector<uint32_t> numbers(n);
    for (std::size_t i = 0; i < n; i++) {
        numbers[i] = static_cast<uint32_t>(i);
    }
    return numbers;
}

// A field of /proc/PID/task/TID/status ("CapEff:" ...), for every thread.
std::map<std::string, std::string> of_every_thread(pid_t pid, const std::string &field) {
    std::map<std::string, std::string> values;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return values;
    }
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind(field, 0) == 0) {
                values[entry->d_name] = line.substr(line.find_first_not_of(" \t", field.size()));
            }
        }
    }
    closedir(dir);
    return values;
}

// The program's descriptor of its IPv4 socket bound to `port` in
// `protocol`'s table ("udp", "tcp") in `state` (hex, as the table has it), or
// -1: the socket's inode from /proc/PID/net, then the descriptor linking to it.
int socket_descriptor(pid_t pid, const char *protocol, uint16_t port, const char *wanted_state) {
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/" + protocol);
    std::string line;
    std::getline(table, line);  // the header
    std::string inode;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
        if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port && state == wanted_state) {
            inode = node;
        }
    }
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fds.c_str());
    int found = -1;
    while (dir != nullptr && !inode.empty()) {
        const dirent *entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        char target[64] = {};
        if (readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0 &&
            std::string(target) == "socket:[" + inode + "]") {
            found = std::atoi(entry->d_name);
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return found;
}

// Which epoll instance of the program watches each descriptor: from the
// "tfd:" lines of every epoll descriptor's /proc/PID/fdinfo.
std::map<int, int> epoll_of(pid_t pid) {
    std::map<int, int> watcher;
    const std::string base = "/proc/" + std::to_string(pid);
    DIR *dir = opendir((base + "/fd").c_str());
    while (dir != nullptr) {
        const dirent *entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        char target[64] = {};
        if (readlink((base + "/fd/" + entry->d_name).c_str(), target, sizeof target - 1) <= 0 ||
            std::string(target) != "anon_inode:[eventpoll]") {
            continue;
        }
        std::ifstream info(base + "/fdinfo/" + entry->d_name);
        for (std::string word; info >> word;) {
            if (word == "tfd:") {
                int fd = -1;
                info >> fd;
                watcher[fd] = std::atoi(entry->d_name);
            }
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return watcher;
}

class WorkersServer : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    }

    void start(const std::string &binary = SERVER_BINARY) {
        std::string error;
        ASSERT_TRUE(server.start(binary, {"--workers", kWorkers, "--stamp", "--allow", "127.0.0.0/8"}, {}, &error))
            << error;
        ASSERT_TRUE(harness::wait_until(
            [] {
                const std::vector<int> ports = harness::udp_ports();
                return harness::tcp_listening(kTwampControlPort) &&
                       std::count(ports.begin(), ports.end(), kStampPort) == std::stoi(kWorkers);
            },
            10s))
            << server.err();
        // One thread per worker, each named for it.
        ASSERT_TRUE(harness::wait_until(
            [this] {
                const std::map<std::string, std::string> names = of_every_thread(server.pid(), "Name:");
                return std::count_if(names.begin(), names.end(), [](const auto &name) {
                           return name.second.rfind("reflector-", 0) == 0;
                       }) == std::stoi(kWorkers);
            },
            10s));
    }

    // A configured control connection (mode 1).
    unique_fd configured() {
        unique_fd ctl = peer::connect_control();
        EXPECT_TRUE(ctl.valid() && peer::handshake(ctl.get(), kModeUnauthenticated));
        return ctl;
    }

    // A session requested on `ctl` with Timeout `timeout` seconds; its sender.
    std::unique_ptr<Sender> request(int ctl, uint32_t timeout = 10) {
        auto sender = std::make_unique<Sender>(0);
        AcceptSession accept;
        EXPECT_TRUE(peer::request(ctl, peer::request_session(sender->port, 0, timeout), &accept));
        EXPECT_EQ(accept.Accept, kOK);
        sender->server_port = ntohs(accept.Port);
        return sender;
    }

    static void start_sessions(int ctl, bool read_ack = true) {
        const StartSessions start = peer::start_sessions();
        ASSERT_TRUE(peer::send_all(ctl, &start, sizeof start));
        if (read_ack) {
            read_start_ack(ctl);
        }
    }

    static void read_start_ack(int ctl) {
        StartACK ack;
        ASSERT_TRUE(peer::read_exact(ctl, &ack, sizeof ack));
        EXPECT_EQ(ack.Accept, kOK);
    }

    // SIGTERM; the server's standard error once it has exited with 0.
    std::string stop() {
        EXPECT_EQ(kill(server.pid(), SIGTERM), 0);
        int status = -1;
        EXPECT_TRUE(server.wait_exit(20s, &status));
        EXPECT_EQ(status, 0) << server.err();
        return server.err();
    }

    harness::ProgramRun server;
};

// 64 STAMP senders and 10 TWAMP clients at once, each losing known packets;
// then three sessions open at the stop.
TEST_F(WorkersServer, StampSendersAndTwampSessionsAtOnceOnALossyPath) {
    constexpr int kStampSenders = 64;
    constexpr uint32_t kStampPackets = 20;
    const std::vector<uint32_t> stamp_drops = {3, 11};  // on the way to the reflector
    constexpr int kClients = 10;

    std::string error;
    PacketFilter filter;
    ASSERT_TRUE(filter.install(&error)) << error;
    for (const uint32_t seq : stamp_drops) {
        ASSERT_TRUE(filter.drop(PacketFilter::Port::kDestination, kStampPort, kSenderSeqOffset, seq, &error)) << error;
    }
    // Each client loses its packet 2 on the way out and the reflection of 5.
    for (int i = 0; i < kClients; i++) {
        const auto port = static_cast<uint16_t>(kFirstClientPort + i);
        ASSERT_TRUE(filter.drop(PacketFilter::Port::kDestination, port, kSenderSeqOffset, 2, &error)) << error;
        ASSERT_TRUE(filter.drop(PacketFilter::Port::kSource, port, kReflectedSeqOffset, 5, &error)) << error;
    }

    // With a file capability to bind 862, given up before any thread exists.
    const std::string binary = harness::staged_binary(SERVER_BINARY);
    ASSERT_TRUE(harness::grant_bind_capability(binary)) << strerror(errno);
    start(binary);
    for (const char *set : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:"}) {
        for (const auto &[tid, value] : of_every_thread(server.pid(), set)) {
            EXPECT_EQ(value, "0000000000000000") << set << " of thread " << tid;
        }
    }
    const std::map<std::string, std::string> bounding = of_every_thread(server.pid(), "CapBnd:");
    for (const auto &[tid, value] : bounding) {
        EXPECT_EQ(value, bounding.at(std::to_string(server.pid()))) << "CapBnd of thread " << tid;
    }

    std::vector<std::unique_ptr<harness::ProgramRun>> clients;
    for (int i = 0; i < kClients; i++) {
        clients.push_back(std::make_unique<harness::ProgramRun>());
        ASSERT_TRUE(clients.back()->start(CLIENT_BINARY, {"-s", "127.0.0.1", "-m", "8", "-P",
                                                          std::to_string(kFirstClientPort + i)},
                                          {}, &error))
            << error;
    }
    std::vector<Sender> stamp;
    for (int i = 0; i < kStampSenders; i++) {
        stamp.emplace_back(kStampPort);
    }
    for (uint32_t seq = 0; seq < kStampPackets; seq++) {
        for (const Sender &s : stamp) {
            ASSERT_TRUE(s.send(seq));
        }
        const bool dropped = std::find(stamp_drops.begin(), stamp_drops.end(), seq) != stamp_drops.end();
        for (Sender &s : stamp) {
            if (!dropped) {
                ASSERT_TRUE(s.reply_to(seq)) << "sender " << s.port << ", packet " << seq;
            }
        }
        std::this_thread::sleep_for(50ms);  // alongside the clients' packets
    }
    for (const Sender &s : stamp) {
        EXPECT_EQ(s.numbers, from_zero(kStampPackets - stamp_drops.size())) << "sender " << s.port;
        EXPECT_TRUE(nothing_waiting(s.fd.get()));
    }

    const std::string client_tail =
        "RT Lost packets: 2/8,  RT Loss Ratio: 25.00%\n"
        "FW Lost packets: 1/8,  FW Loss Ratio: 12.50%\n"
        "SW Lost packets: 1/7,  SW Loss Ratio: 14.29%\n";
    for (auto &client : clients) {
        int status = -1;
        ASSERT_TRUE(client->wait_exit(60s, &status)) << client->err();
        EXPECT_EQ(status, 0) << client->err();
        const std::string out = harness::without_summaries(client->out());
        ASSERT_GE(out.size(), client_tail.size()) << out;
        EXPECT_EQ(out.substr(out.size() - client_tail.size()), client_tail) << out;
    }
    const std::string session_line = "Session: 0, FW Lost packets: 1/8, FW Loss Ratio: 12.50%\n";
    EXPECT_TRUE(harness::wait_until([&] { return harness::count_of(server.err(), session_line) == kClients; }, 10s))
        << server.err();

    // Open at the stop, on three workers: 0 1 3 (2 lost), 7, nothing.
    unique_fd ctl = configured();
    std::vector<std::unique_ptr<Sender>> open;
    for (int i = 0; i < 3; i++) {
        open.push_back(request(ctl.get()));
    }
    start_sessions(ctl.get());
    for (const uint32_t seq : {0u, 1u, 3u}) {
        ASSERT_TRUE(open[0]->send(seq) && open[0]->reply_to(seq));
    }
    ASSERT_TRUE(open[1]->send(7) && open[1]->reply_to(7));
    EXPECT_EQ(open[0]->numbers, from_zero(3));

    const std::string err = stop();
    // The loss lines at the stop, each after the line naming its session.
    const std::string at_stop =
        std::regex_replace(err.substr(err.rfind(session_line) + session_line.size()),
                           std::regex("Session: [0-9], Sender: \\[127\\.0\\.0\\.1\\]:[0-9]+, SID: [0-9A-Fx.]+, Mode: 1\n"),
                           "named\n");
    EXPECT_EQ(at_stop.rfind("named\nSession: 0, FW Lost packets: 1/4, FW Loss Ratio: 25.00%\n"
                            "named\nSession: 1, FW Lost packets: 0/1, FW Loss Ratio: 0.00%\n"
                            "named\nSession: 2, FW Lost packets: 0/0, no test packet received\n",
                            0),
              0u)
        << err;
    // The 64 STAMP session ends, every one at the stop (the cap of 10 lines a
    // second holds while running); each line with its exact loss.
    const std::regex end_line("STAMP session \\[127\\.0\\.0\\.1\\]:([0-9]+), FW Lost packets: ([0-9]+)/([0-9]+), "
                              "FW Loss Ratio: ([0-9.]+)%\n");
    int lines = 0;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), end_line); it != std::sregex_iterator(); ++it) {
        lines++;
        const auto port = static_cast<uint16_t>(std::stoi((*it)[1].str()));
        EXPECT_TRUE(std::any_of(stamp.begin(), stamp.end(), [port](const Sender &s) { return s.port == port; }));
        EXPECT_EQ((*it)[2].str() + "/" + (*it)[3].str() + " " + (*it)[4].str(), "2/20 10.00") << (*it)[0].str();
    }
    EXPECT_EQ(lines, kStampSenders) << err;
    EXPECT_EQ(harness::count_of(err, "more STAMP session ends not shown"), 0) << err;
    EXPECT_EQ(harness::count_of(err, "STAMP datagrams dropped: 0 ("), 1) << err;
    EXPECT_EQ(filter.dropped(), static_cast<long>(kStampSenders * stamp_drops.size() + 2 * kClients));
}

// Sessions started and stopped in a loop, handed to the workers and back,
// while one long session and a STAMP sender keep packets flowing: every
// packet is answered once with its session's next number, and the server
// ends with the descriptors it started with.
TEST_F(WorkersServer, SessionsHandedOverBothWaysWhileTrafficFlows) {
    constexpr int kRounds = 25;
    constexpr int kPerRound = 5;
    constexpr uint32_t kEarly = 4;  // sent right after StartSessions, before its StartACK is read
    constexpr uint32_t kLater = 4;
    start();
    ASSERT_TRUE(harness::wait_until([this] { return server.count_fds() > 0; }, 5s));
    const int start_fds = server.count_fds();

    unique_fd long_ctl = configured();
    std::unique_ptr<Sender> long_session = request(long_ctl.get(), 0);
    start_sessions(long_ctl.get());
    Sender stamp(kStampPort);
    std::atomic<bool> flowing{true};
    std::atomic<bool> failed{false};
    // Stopped and joined however the test body ends.
    struct Traffic {
        std::atomic<bool> &flowing;
        std::thread thread;
        ~Traffic() {
            flowing = false;
            if (thread.joinable()) {
                thread.join();
            }
        }
    } traffic{flowing, std::thread([&] {
                  for (uint32_t seq = 0; flowing && !failed; seq++) {
                      if (!long_session->send(seq) || !long_session->reply_to(seq) || !stamp.send(seq) ||
                          !stamp.reply_to(seq)) {
                          failed = true;
                      }
                  }
              })};

    unique_fd ctl = configured();
    for (int round = 0; round < kRounds && !failed; round++) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<Sender>> sessions;
        for (int i = 0; i < kPerRound; i++) {
            sessions.push_back(request(ctl.get(), 0));
        }
        start_sessions(ctl.get(), false);
        for (uint32_t seq = 0; seq < kEarly; seq++) {
            for (const auto &s : sessions) {
                ASSERT_TRUE(s->send(seq));
            }
        }
        read_start_ack(ctl.get());
        // Where a socket is watched is seen in the epoll instances' fdinfo;
        // a ring shows no descriptors there.
        if (round == 0 && harness::count_of(server.err(), "Test packets through epoll\n") == 1) {
            // Six sessions on four workers, none on the main thread's loop
            // (the one that watches the TCP listener).
            // The StartACK goes out before the sockets are handed over.
            std::vector<uint16_t> ports = {long_session->server_port};
            for (const auto &s : sessions) {
                ports.push_back(s->server_port);
            }
            std::map<int, int> watcher;
            std::map<uint16_t, int> fd_of;
            ASSERT_TRUE(harness::wait_until(
                [&] {
                    watcher = epoll_of(server.pid());
                    for (const uint16_t port : ports) {
                        fd_of[port] = socket_descriptor(server.pid(), "udp", port, "07");
                        if (watcher.count(fd_of[port]) == 0) {
                            return false;
                        }
                    }
                    return true;
                },
                5s));
            const int listener = socket_descriptor(server.pid(), "tcp", kTwampControlPort, "0A");
            ASSERT_EQ(watcher.count(listener), 1u);
            std::map<int, int> held;
            for (const uint16_t port : ports) {
                const int fd = fd_of[port];
                EXPECT_NE(watcher.at(fd), watcher.at(listener)) << "port " << port;
                held[watcher.at(fd)]++;
            }
            EXPECT_EQ(held.size(), 4u);
            for (const auto &[epoll, sessions_held] : held) {
                EXPECT_LE(sessions_held, 2) << "epoll " << epoll;
            }
        }
        for (uint32_t seq = 0; seq < kEarly + kLater; seq++) {
            for (const auto &s : sessions) {
                if (seq >= kEarly) {
                    ASSERT_TRUE(s->send(seq));
                }
                ASSERT_TRUE(s->reply_to(seq)) << "packet " << seq;
            }
        }
        const StopSessions stop_msg = peer::stop_sessions(kPerRound);
        ASSERT_TRUE(peer::send_all(ctl.get(), &stop_msg, sizeof stop_msg));
        for (int j = 0; j < kPerRound; j++) {
            const std::string line =
                "Session: " + std::to_string(j) + ", FW Lost packets: 0/8, FW Loss Ratio: 0.00%\n";
            ASSERT_TRUE(harness::wait_until([&] { return harness::count_of(server.err(), line) == round + 1; }, 5s))
                << server.err();
        }
        for (const auto &s : sessions) {
            EXPECT_EQ(s->numbers, from_zero(kEarly + kLater));
            EXPECT_TRUE(nothing_waiting(s->fd.get()));  // none answered twice
        }
    }
    flowing = false;
    traffic.thread.join();
    ASSERT_FALSE(failed);
    EXPECT_EQ(long_session->numbers, from_zero(long_session->numbers.size()));
    EXPECT_EQ(stamp.numbers, from_zero(long_session->numbers.size()));
    EXPECT_TRUE(nothing_waiting(long_session->fd.get()));
    EXPECT_TRUE(nothing_waiting(stamp.fd.get()));

    const StopSessions stop_msg = peer::stop_sessions(1);
    ASSERT_TRUE(peer::send_all(long_ctl.get(), &stop_msg, sizeof stop_msg));
    const std::string long_line = "Session: 0, FW Lost packets: 0/" + std::to_string(long_session->numbers.size()) +
                                  ", FW Loss Ratio: 0.00%\n";
    EXPECT_TRUE(harness::wait_until([&] { return harness::count_of(server.err(), long_line) == 1; }, 5s))
        << server.err();
    long_ctl.reset();
    ctl.reset();
    EXPECT_TRUE(harness::wait_until([&] { return server.count_fds() == start_fds; }, 5s))
        << server.count_fds() << " descriptors, " << start_fds << " at start";
    stop();
}

// Modes 2 and 4 on the workers: a session's packet keys travel with its
// state, and what they reject comes back with its counters.
TEST_F(WorkersServer, ProtectedTestSessionsOnWorkers) {
    const std::string dir = harness::make_temp_dir("pathecho-keys");
    const std::string keys = dir + "/keys";
    std::ofstream(keys) << "client-1 twamp-test-secret\n";
    ASSERT_EQ(chown(keys.c_str(), harness::kUnprivilegedId, harness::kUnprivilegedId), 0);
    ASSERT_EQ(chmod(keys.c_str(), 0600), 0);
    std::string error;
    ASSERT_TRUE(server.start(SERVER_BINARY, {"--workers", kWorkers, "-a", "7", "--key-file", keys}, {}, &error))
        << error;
    ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(kTwampControlPort); }, 10s)) << server.err();
    PacketFilter filter;
    ASSERT_TRUE(filter.install(&error)) << error;
    // The fourth test packet of the mode-2 run has a bit of its sequence
    // number flipped: its HMAC fails, the worker drops it and counts it.
    ASSERT_TRUE(filter.alter(PacketFilter::Port::kDestination, kFirstClientPort, 3, 3, 0x01, &error)) << error;
    const struct {
        const char *mode;
        const char *rt_line;
    } runs[] = {{"2", "RT Lost packets: 1/12,  RT Loss Ratio: 8.33%\n"},
                {"4", "RT Lost packets: 0/12,  RT Loss Ratio: 0.00%\n"}};
    for (const auto &run : runs) {
        SCOPED_TRACE(run.mode);
        const harness::Finished client =
            harness::run_to_exit(CLIENT_BINARY, {"-s", "127.0.0.1", "-a", run.mode, "--key-file", keys, "--key-id",
                                                 "client-1", "-m", "12", "-P", std::to_string(kFirstClientPort)});
        ASSERT_TRUE(client.exited);
        EXPECT_EQ(client.status, 0) << client.err;
        EXPECT_NE(client.out.find(run.rt_line), std::string::npos) << client.out;
    }
    EXPECT_TRUE(harness::wait_until(
        [&] {
            const std::string err = server.err();
            return harness::count_of(err, "Session: 0, FW Lost packets: 1/12, FW Loss Ratio: 8.33%\n"
                                          "Session: 0, Test packets discarded unanswered (authentication): 1\n") == 1 &&
                   harness::count_of(err, "Session: 0, FW Lost packets: 0/12, FW Loss Ratio: 0.00%\n") == 1;
        },
        10s))
        << server.err();
    EXPECT_EQ(harness::count_of(server.err(), "discarded unanswered"), 1);
    stop();
}

// Authenticated STAMP on four workers at once: each thread seals with a key
// object of its own (a shared one would be a data race the ThreadSanitizer
// build reports), every reply verifies and numbers its sender's requests.
TEST_F(WorkersServer, AuthenticatedStampOnEveryWorker) {
    constexpr int kSenders = 16;
    constexpr uint32_t kPackets = 20;
    const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    const std::string dir = harness::make_temp_dir("pathecho-stamp-keys");
    const std::string path = dir + "/keys";
    std::ofstream(path) << "127.0.0.0/8 0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20\n";
    ASSERT_EQ(chown(path.c_str(), harness::kUnprivilegedId, harness::kUnprivilegedId), 0);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    std::string error;
    ASSERT_TRUE(server.start(SERVER_BINARY,
                             {"--workers", kWorkers, "--stamp", "--allow", "127.0.0.0/8", "--stamp-key-file", path}, {},
                             &error))
        << error;
    ASSERT_TRUE(harness::wait_until(
        [] {
            const std::vector<int> ports = harness::udp_ports();
            return std::count(ports.begin(), ports.end(), kStampPort) == std::stoi(kWorkers);
        },
        10s))
        << server.err();
    HmacSha256 mac;
    ASSERT_TRUE(mac.set_key(key));
    std::vector<Sender> senders;
    for (int i = 0; i < kSenders; i++) {
        senders.emplace_back(kStampPort);
    }
    for (uint32_t seq = 0; seq < kPackets; seq++) {
        uint8_t request[kStampAuthBaseLength] = {};
        const uint32_t wire = htonl(seq);
        std::memcpy(request, &wire, sizeof wire);
        ASSERT_TRUE(seal_stamp_packet(mac, request));
        for (const Sender &s : senders) {
            sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_port = htons(kStampPort);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(sendto(s.fd.get(), request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to),
                      static_cast<ssize_t>(sizeof request));
        }
        for (Sender &s : senders) {
            uint8_t reply[kMaxTestPacket];
            ASSERT_EQ(receive(s.fd.get(), reply, 5s), static_cast<int>(kStampAuthBaseLength)) << server.err();
            EXPECT_TRUE(stamp_packet_verifies(mac, reply));
            EXPECT_EQ(word_at(reply, 48), seq);  // the sender's number in the authenticated layout
            s.numbers.push_back(word_at(reply, 0));
        }
    }
    for (const Sender &s : senders) {
        EXPECT_EQ(s.numbers, from_zero(kPackets)) << "sender " << s.port;
    }
    stop();
}

}  // namespace
