// Side-by-side measurement of the real server's reflectors (TWAMP test
// sessions in modes 1, 2 and 4, and the STAMP reflector with one session per
// sender), with each of its engines (epoll and io_uring), and two echoes
// that do, per datagram, exactly what a reflection needs: the receive with
// TTL/TOS control data and the kernel receive time, in modes 2 and 4 the
// opening of the sender packet, the reflection's fields, a clock read as T3,
// in modes 2 and 4 the sealing, and the send. The bare echo takes one
// datagram per blocking receive and sends it with sendto; the batching echo
// (mode 1) takes what one recvmmsg brings and answers it with one sendmmsg.
// The protected rows set up their sessions with the client's own control
// code. Each reflector runs on one CPU in a private network namespace; the
// load generator drives it from two others (the paced round trips from the
// sender's), and the table's head names them. Repetitions alternate the
// order of the reflectors; each figure is the median of its repetitions and
// each ratio the median of the repetitions' ratios. Not a test: it prints a
// table, then the server with --workers N (each engine) beside the bare
// echo run as N threads on an SO_REUSEPORT group (the load generator then on
// as many sender / receiver thread pairs as the CPUs left allow), then the
// per-packet cost of the test-packet protection of modes 2 and 4.
//
//   pathecho-bench [--seconds S] [--reps N] [--smoke] [--only NAME]... [--workers N,...]
//
// --only (repeatable) keeps the rows whose configuration name starts with
// one of the names ("workers" names the worker rows); --workers the counts of
// the worker rows (default 1,2,4,8 and every CPU).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/control.h"
#include "client/failure.h"
#include "client/sessions.h"
#include "common/arrival.h"
#include "common/datagram_receipt.h"
#include "common/security/hmac_sha256.h"
#include "common/security/key_file.h"
#include "common/security/mode_choice.h"
#include "common/security/packet_auth.h"
#include "common/security/stamp_auth.h"
#include "common/socket_options.h"
#include "common/stamp.h"
#include "common/timestamp.h"
#include "common/unique_fd.h"
#include "tests/bench/crypto_cost.h"
#include "tests/common/hex_octets.h"
#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"
#include "tests/server/control_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kEchoDrain = 16;  // datagrams per readiness of the echo's epoll
constexpr int kRoundTrips = 1000;
constexpr int kDelayPackets = 10000;
constexpr auto kDelayInterval = 100us;  // 10 000 packets/s
constexpr auto kRoundTripInterval = 1ms;

std::vector<int> g_cpus;  // the CPUs this process may use
int cpu(int index) { return g_cpus[static_cast<std::size_t>(index) % g_cpus.size()]; }

void pin(pid_t pid, int which) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(which, &set);
    sched_setaffinity(pid, sizeof set, &set);
}

// Nanoseconds the process has run (/proc/PID/schedstat: finer than the clock
// ticks of utime + stime, which a thousand round trips barely move).
// Every thread of the process counts (a ring's kernel workers are threads
// of the process too).
uint64_t cpu_nsec(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    uint64_t total = 0;
    DIR *dir = opendir(tasks.c_str());
    while (dir != nullptr) {
        const dirent *entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] != '.') {
            std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
            uint64_t run = 0;
            in >> run;
            total += run;
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return total;
}

// ---- the bare echo reference --------------------------------------------

// Modes 2 and 4: the echo's keys of one socket, shared with the load
// generator's sender (the echo is forked from it).
struct EchoKeys {
    uint32_t mode = kModeUnauthenticated;
    TestSessionCipher *cipher = nullptr;
};

// One protected datagram: open, reflect, seal, send.
int echo_protected(int fd, int flags, const EchoKeys &keys) {
    static uint32_t seq = 0;
    SenderAPacket packet;
    sockaddr_storage source;
    TestReceipt receipt;
    receipt.packet = &packet;
    receipt.source = reinterpret_cast<sockaddr *>(&source);
    receipt.source_length = sizeof(sockaddr_in);
    const int received = receive_test_packet(fd, &receipt, flags);
    if (received < static_cast<int>(kSenderAHeaderLength)) {
        return received;
    }
    const std::span<uint8_t> in(reinterpret_cast<uint8_t *>(&packet), static_cast<std::size_t>(received));
    if (open_sender_packet(*keys.cipher, keys.mode, in) != TestPacketCheck::kOk) {
        return received;
    }
    ReflectorAPacket r{};
    r.seq_number = htonl(seq++);
    r.error_estimate = htons(0x8001);
    r.receive_time = receipt.arrival.time;
    r.sender_seq_number = packet.seq_number;
    r.sender_time = packet.time;
    r.sender_error_estimate = packet.error_estimate;
    r.sender_ttl = receipt.arrival.ttl;
    const std::size_t length = std::max(static_cast<std::size_t>(received), kReflectorAHeaderLength);
    r.time = get_timestamp();
    if (seal_reflector_packet(*keys.cipher, keys.mode, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&r), length)) ==
        TestPacketCheck::kOk) {
        sendto(fd, &r, length, 0, reinterpret_cast<sockaddr *>(&source), sizeof(sockaddr_in));
    }
    return received;
}

// One datagram: its result is the receive's (negative when none was waiting).
int echo_one(int fd, int flags) {
    thread_local uint32_t seq = 0;
    SenderUPacket packet;
    sockaddr_storage source;
    TestReceipt receipt;
    receipt.packet = &packet;
    receipt.source = reinterpret_cast<sockaddr *>(&source);
    receipt.source_length = sizeof(sockaddr_in);
    const int received = receive_test_packet(fd, &receipt, flags);
    if (received < static_cast<int>(kSenderHeaderLength)) {
        return received;
    }
    const TtlTos arrived = get_ttl_tos(&receipt);
    ReflectorUPacket r{};
    r.seq_number = htonl(seq++);
    r.error_estimate = htons(0x8001);
    r.receive_time = receipt.arrival.time;  // the kernel's
    r.sender_seq_number = packet.seq_number;
    r.sender_time = packet.time;
    r.sender_error_estimate = packet.error_estimate;
    r.sender_ttl = arrived.ttl;
    r.time = get_timestamp();
    sendto(fd, &r, static_cast<std::size_t>(std::max(received, 41)), 0, reinterpret_cast<sockaddr *>(&source),
           sizeof(sockaddr_in));
    return received;
}

int echo_any(int fd, int flags, const EchoKeys &keys) {
    return keys.cipher != nullptr ? echo_protected(fd, flags, keys) : echo_one(fd, flags);
}

// The batching echo: what one recvmmsg brings (the kernel receive times,
// TTL and TOS in each datagram's control data) reflected with one sendmmsg,
// T3 read once right before it. Mode 1 only.
constexpr int kMmsgBatch = 32;
struct MmsgEcho {
    SenderUPacket packets[kMmsgBatch];
    ReflectorUPacket replies[kMmsgBatch];
    sockaddr_in sources[kMmsgBatch];
    alignas(cmsghdr) unsigned char control[kMmsgBatch][256];
    iovec in_iov[kMmsgBatch];
    iovec out_iov[kMmsgBatch];
    mmsghdr in[kMmsgBatch];
    mmsghdr out[kMmsgBatch];
    uint32_t seq = 0;
};

// One batch: its count, negative when none was waiting.
int echo_batch(MmsgEcho &e, int fd, int flags) {
    for (int i = 0; i < kMmsgBatch; i++) {
        e.in_iov[i] = {&e.packets[i], sizeof e.packets[i]};
        e.in[i].msg_hdr = {};
        e.in[i].msg_hdr.msg_name = &e.sources[i];
        e.in[i].msg_hdr.msg_namelen = sizeof e.sources[i];
        e.in[i].msg_hdr.msg_iov = &e.in_iov[i];
        e.in[i].msg_hdr.msg_iovlen = 1;
        e.in[i].msg_hdr.msg_control = e.control[i];
        e.in[i].msg_hdr.msg_controllen = sizeof e.control[i];
    }
    const int n = recvmmsg(fd, e.in, kMmsgBatch, flags | MSG_WAITFORONE, nullptr);
    if (n <= 0) {
        return -1;
    }
    int replies = 0;
    for (int i = 0; i < n; i++) {
        const int received = static_cast<int>(e.in[i].msg_len);
        if (received < static_cast<int>(kSenderHeaderLength)) {
            continue;
        }
        const Arrival arrival = decode_arrival(e.control[i], e.in[i].msg_hdr.msg_controllen, nullptr);
        ReflectorUPacket &r = e.replies[replies];
        std::memset(&r, 0, 42);
        r.seq_number = htonl(e.seq++);
        r.error_estimate = htons(0x8001);
        r.receive_time = arrival.time;
        r.sender_seq_number = e.packets[i].seq_number;
        r.sender_time = e.packets[i].time;
        r.sender_error_estimate = e.packets[i].error_estimate;
        r.sender_ttl = arrival.ttl;
        e.out_iov[replies] = {&r, static_cast<std::size_t>(std::max(received, 41))};
        e.out[replies].msg_hdr = {};
        e.out[replies].msg_hdr.msg_name = &e.sources[i];
        e.out[replies].msg_hdr.msg_namelen = sizeof e.sources[i];
        e.out[replies].msg_hdr.msg_iov = &e.out_iov[replies];
        e.out[replies].msg_hdr.msg_iovlen = 1;
        replies++;
    }
    const TWAMPTimestamp t3 = get_timestamp();
    for (int i = 0; i < replies; i++) {
        e.replies[i].time = t3;
    }
    sendmmsg(fd, e.out, static_cast<unsigned>(replies), 0);
    return n;
}

// An epoll set of `fds`, each event naming its socket's index.
int epoll_of(const std::vector<int> &fds) {
    const int ep = epoll_create1(0);
    for (std::size_t i = 0; i < fds.size(); i++) {
        epoll_event e = {};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &e);
    }
    return ep;
}

// One socket: a blocking recvmmsg. Several: epoll, one batch per readiness.
[[noreturn]] void mmsg_echo_main(const std::vector<int> &fds) {
    auto echo = std::make_unique<MmsgEcho>();
    if (fds.size() == 1) {
        for (;;) {
            echo_batch(*echo, fds[0], 0);
        }
    }
    const int ep = epoll_of(fds);
    for (;;) {
        epoll_event events[64];
        const int n = epoll_wait(ep, events, 64, -1);
        for (int i = 0; i < n; i++) {
            echo_batch(*echo, fds[events[i].data.u32], MSG_DONTWAIT);
        }
    }
}

// One socket: one thread in a blocking receive. Several: epoll, draining up
// to kEchoDrain per readiness.
[[noreturn]] void echo_main(const std::vector<int> &fds, const std::vector<EchoKeys> &keys) {
    if (fds.size() == 1) {
        for (;;) {
            echo_any(fds[0], 0, keys[0]);
        }
    }
    const int ep = epoll_of(fds);
    for (;;) {
        epoll_event events[64];
        const int n = epoll_wait(ep, events, 64, -1);
        for (int i = 0; i < n; i++) {
            const uint32_t at = events[i].data.u32;
            for (int k = 0; k < kEchoDrain && echo_any(fds[at], MSG_DONTWAIT, keys[at]) >= 0; k++) {
            }
        }
    }
}

// Starts the echo on `count` ports of its own, with `keys` (one per port;
// empty: mode 1), the batching one with `batching`; returns its pid and ports.
pid_t start_echo(int count, std::vector<uint16_t> *ports, std::vector<EchoKeys> keys = {}, bool batching = false) {
    keys.resize(static_cast<std::size_t>(count));
    std::vector<int> fds;
    for (int i = 0; i < count; i++) {
        uint16_t port = 0;
        unique_fd fd = peer::udp_socket(AF_INET, "127.0.0.1", &port);
        request_ttl_tos(fd.get());
        request_receive_time(fd.get());
        ports->push_back(port);
        fds.push_back(fd.release());
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (batching) {
            mmsg_echo_main(fds);
        }
        echo_main(fds, keys);
    }
    for (const int fd : fds) {
        close(fd);
    }
    pin(pid, cpu(0));
    return pid;
}

// Starts the echo as `threads` threads, each with its socket of one
// SO_REUSEPORT group on one port (a blocking receive each); returns its pid
// and the port.
pid_t start_echo_group(int threads, uint16_t *port) {
    std::vector<int> fds;
    *port = 0;
    for (int i = 0; i < threads; i++) {
        unique_fd fd(socket(AF_INET, SOCK_DGRAM, 0));
        set_int_option(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(*port);
        bind(fd.get(), reinterpret_cast<sockaddr *>(&at), sizeof at);
        socklen_t length = sizeof at;
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&at), &length);
        *port = ntohs(at.sin_port);
        request_ttl_tos(fd.get());
        request_receive_time(fd.get());
        fds.push_back(fd.release());
    }
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::thread> echoes;
        for (std::size_t i = 1; i < fds.size(); i++) {
            echoes.emplace_back([fd = fds[i]] {
                for (;;) {
                    echo_one(fd, 0);
                }
            });
        }
        for (;;) {
            echo_one(fds[0], 0);
        }
    }
    for (const int fd : fds) {
        close(fd);
    }
    return pid;
}

// Every thread of process `pid` on the CPUs cpu(first) to cpu(first + count - 1).
void pin_threads(pid_t pid, int first, int count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < count; i++) {
        CPU_SET(cpu(first + i), &set);
    }
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    while (dir != nullptr) {
        const dirent *entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] != '.') {
            sched_setaffinity(static_cast<pid_t>(atoi(entry->d_name)), sizeof set, &set);
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
}

// ---- the load generator ---------------------------------------------------

struct Target {
    std::vector<unique_fd> senders;   // one per session, bound to its SenderPort
    std::vector<uint16_t> reflector;  // the port each session's packets go to
    std::vector<unique_fd> controls;  // the project's control connections
    bool one_socket = false;          // every sender aims at the same reflector socket (STAMP)
    // Modes 2 and 4: each sender's packet keys, and what keeps them.
    uint32_t mode = kModeUnauthenticated;
    std::vector<TestSessionCipher *> ciphers;
    std::vector<std::unique_ptr<TestSessionCipher>> owned_ciphers;
    std::unique_ptr<ControlConnection> connection;
};

constexpr const char kBenchKeyId[] = "bench";
constexpr const char kBenchKeys[] = "bench pathecho-bench-secret\n";

// Modes 2 and 4 with the server: the client's own control code (handshake,
// requests, StartSessions) with the key of kBenchKeys; `expected` sessions.
bool set_up_protected_server(uint32_t mode, int expected, const KeyTable &keys, Target *t) {
    t->mode = mode;
    t->connection = std::make_unique<ControlConnection>();
    ControlConnection &conn = *t->connection;
    ClientFailure failure;
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_storage address = {};
    std::memcpy(&address, &server, sizeof server);
    if (!connect_control(address, client_control_request(mode, keys.find(kBenchKeyId), kDefaultMaxCount), &conn,
                         &failure) ||
        !control_handshake(&conn, &failure)) {
        return false;
    }
    learn_local_address(&conn);
    ClientSettings s;
    s.authmode = mode;
    s.test_sessions_no = static_cast<uint16_t>(expected);
    std::vector<twamp_test_info> sessions;
    if (!request_sessions(&conn, s, &sessions, &failure) || static_cast<int>(sessions.size()) != expected ||
        !start_sessions(&conn, &failure)) {
        return false;
    }
    for (twamp_test_info &e : sessions) {
        t->senders.push_back(std::move(e.testfd));
        t->reflector.push_back(e.port);
        t->ciphers.push_back(e.cipher.get());
        t->owned_ciphers.push_back(std::move(e.cipher));
    }
    return true;
}

// Modes 2 and 4 with the echo: keys made here, which the forked echo shares.
std::vector<EchoKeys> protected_echo_keys(uint32_t mode, int count, Target *t) {
    t->mode = mode;
    SessionKeys control;
    make_session_keys(&control);
    std::vector<EchoKeys> keys;
    for (int i = 0; i < count; i++) {
        uint8_t sid[kSidLength] = {0x7f, 0, 0, 1};
        sid[15] = static_cast<uint8_t>(i);
        auto cipher = std::make_unique<TestSessionCipher>();
        cipher->init(sid, control);
        keys.push_back({mode, cipher.get()});
        t->ciphers.push_back(cipher.get());
        t->owned_ciphers.push_back(std::move(cipher));
    }
    return keys;
}

// In flight at most towards one reflector socket: its receive buffer
// (rmem_default, about 200 KiB) holds about 150 small datagrams, and the
// kernel drops what does not fit.
constexpr int kOneSocketWindow = 64;

// Real TWAMP-Control with the server: `connections` x `per_connection`
// requested; returns false unless exactly `expected` are admitted.
bool set_up_server(int connections, int per_connection, int expected, Target *t) {
    for (int c = 0; c < connections; c++) {
        unique_fd ctl = peer::connect_control();
        if (!ctl.valid() || !peer::handshake(ctl.get(), kModeUnauthenticated)) {
            return false;
        }
        for (int s = 0; s < per_connection; s++) {
            uint16_t port = 0;
            unique_fd udp = peer::udp_socket(AF_INET, "127.0.0.1", &port);
            AcceptSession accept;
            if (!peer::request(ctl.get(), peer::request_session(port, 0, 10), &accept)) {
                return false;
            }
            if (accept.Accept == kOK) {
                t->senders.push_back(std::move(udp));
                t->reflector.push_back(ntohs(accept.Port));
            }
        }
        const StartSessions start = peer::start_sessions();
        StartACK ack;
        if (!peer::send_all(ctl.get(), &start, sizeof start) || !peer::read_exact(ctl.get(), &ack, sizeof ack)) {
            return false;
        }
        t->controls.push_back(std::move(ctl));
    }
    return static_cast<int>(t->senders.size()) == expected;
}

// `senders` STAMP senders, each its own session at the server's STAMP port.
void set_up_stamp(int senders, Target *t) {
    t->one_socket = true;
    for (int i = 0; i < senders; i++) {
        uint16_t port = 0;
        t->senders.push_back(peer::udp_socket(AF_INET, "127.0.0.1", &port));
        t->reflector.push_back(kStampPort);
    }
}

void set_up_echo(const std::vector<uint16_t> &ports, Target *t) {
    for (const uint16_t p : ports) {
        uint16_t port = 0;
        t->senders.push_back(peer::udp_socket(AF_INET, "127.0.0.1", &port));
        t->reflector.push_back(p);
    }
}

// What the STAMP rows with extensions send: the octets after the base
// (RFC 8972 TLVs), and for authenticated STAMP the key that seals each
// packet (its HMAC TLV, when the last TLV is one, and the base HMAC).
struct StampPayload {
    std::vector<uint8_t> tlvs;
    const HmacSha256 *key = nullptr;
};
StampPayload g_payload;

void send_packet(int fd, uint16_t port, uint32_t seq, std::size_t length, uint32_t mode = kModeUnauthenticated,
                 TestSessionCipher *cipher = nullptr) {
    alignas(SenderAPacket) uint8_t datagram[kMaxTestPacket] = {};
    const TWAMPTimestamp now = get_timestamp();
    const uint32_t wire_seq = htonl(seq);
    std::memcpy(datagram, &wire_seq, sizeof wire_seq);
    if (cipher != nullptr) {
        // Modes 2 and 4: the timestamp at octet 16, then the sealing (RFC 4656 section 4.1.2).
        std::memcpy(datagram + 16, &now, sizeof now);
        seal_sender_packet(*cipher, mode, std::span<uint8_t>(datagram, length));
    } else {
        const std::size_t base = g_payload.key != nullptr ? kStampAuthBaseLength : kStampBaseLength;
        if (!g_payload.tlvs.empty() || g_payload.key != nullptr) {
            std::memcpy(datagram + base, g_payload.tlvs.data(), g_payload.tlvs.size());
            length = base + g_payload.tlvs.size();
        }
        if (g_payload.key != nullptr) {
            std::memcpy(datagram + 16, &now, sizeof now);
            if (g_payload.tlvs.size() >= 20 && datagram[length - 19] == 8) {
                const std::span<uint8_t, kStampHmacLength> hmac(datagram + length - 16, kStampHmacLength);
                g_payload.key->compute({datagram, 4}, {datagram + base, g_payload.tlvs.size() - 20}, hmac);
            }
            seal_stamp_packet(*g_payload.key, datagram);
        } else {
            std::memcpy(datagram + 4, &now, sizeof now);
        }
    }
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, datagram, length, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

// Closed loop: max(32, 4 x sessions) in flight for `seconds`. Packets per
// second, or -1 when any was lost.
double throughput(Target &t, std::size_t length, double seconds) {
    const int sessions = static_cast<int>(t.senders.size());
    const int window = t.one_socket ? kOneSocketWindow : std::max(32, 4 * sessions);
    std::atomic<long> sent{0}, received{0};
    std::atomic<bool> sending{true}, receiving{true};
    std::thread rx([&] {
        pin(0, cpu(2));
        const int ep = epoll_create1(0);
        for (const unique_fd &fd : t.senders) {
            epoll_event e = {};
            e.events = EPOLLIN;
            e.data.fd = fd.get();
            epoll_ctl(ep, EPOLL_CTL_ADD, fd.get(), &e);
        }
        uint8_t sink[kMaxTestPacket];
        while (receiving.load(std::memory_order_relaxed)) {
            epoll_event events[64];
            const int n = epoll_wait(ep, events, 64, 0);  // spins
            for (int i = 0; i < n; i++) {
                while (recv(events[i].data.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
                    received.fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
        close(ep);
    });
    std::thread tx([&] {
        pin(0, cpu(1));
        uint32_t seq = 0;
        int next = 0;
        while (sending.load(std::memory_order_relaxed)) {
            if (sent.load(std::memory_order_relaxed) - received.load(std::memory_order_relaxed) >= window) {
                continue;  // spins
            }
            send_packet(t.senders[next].get(), t.reflector[next], seq++, length, t.mode,
                        t.ciphers.empty() ? nullptr : t.ciphers[static_cast<std::size_t>(next)]);
            sent.fetch_add(1, std::memory_order_relaxed);
            next = (next + 1) % sessions;
        }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds) * 0.1);  // warm-up
    const long start_received = received.load();
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long done = received.load() - start_received;
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    sending = false;
    tx.join();
    const auto drain_until = Clock::now() + 500ms;
    while (received.load() < sent.load() && Clock::now() < drain_until) {
        std::this_thread::sleep_for(1ms);
    }
    receiving = false;
    rx.join();
    return received.load() == sent.load() ? static_cast<double>(done) / elapsed : -1;
}

struct StopAndWait {
    double rtt_usec = -1;       // median
    double cpu_per_packet = -1;  // ns of the reflector's CPU
    double delay_usec = -1;      // mean T3 - T2 at 10 000 packets/s
};

double usec_between(const TWAMPTimestamp &a, const TWAMPTimestamp &b) {
    const timespec x = timestamp_to_timespec(a);
    const timespec y = timestamp_to_timespec(b);
    return static_cast<double>(y.tv_sec - x.tv_sec) * 1e6 + static_cast<double>(y.tv_nsec - x.tv_nsec) / 1e3;
}

// One session, one packet at a time, from the load generator's CPU. The
// reflector's CPU per packet is taken over the packets at 10 000 a second
// (over the round trips where those are not sent).
// `sealed_replies`: the reflector answers in the authenticated layout.
StopAndWait stop_and_wait(Target &t, pid_t reflector, std::size_t length, int round_trips, int delay_packets,
                          bool sealed_replies) {
    StopAndWait result;
    std::thread run([&] {
        pin(0, cpu(1));
        const int fd = t.senders[0].get();
        ReflectorUPacket back;
        std::vector<double> rtts;
        const uint64_t cpu_before = cpu_nsec(reflector);
        TestSessionCipher *cipher = t.ciphers.empty() ? nullptr : t.ciphers[0];
        for (int i = 0; i < round_trips; i++) {
            const auto sent = Clock::now();
            send_packet(fd, t.reflector[0], static_cast<uint32_t>(i), length, t.mode, cipher);
            if (peer::receive_datagram(fd, &back, 1000ms) <= 0) {
                return;
            }
            rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            std::this_thread::sleep_until(sent + kRoundTripInterval);
        }
        result.cpu_per_packet = static_cast<double>(cpu_nsec(reflector) - cpu_before) / round_trips;
        std::nth_element(rtts.begin(), rtts.begin() + static_cast<long>(rtts.size() / 2), rtts.end());
        result.rtt_usec = rtts[rtts.size() / 2];
        if (cipher != nullptr) {
            return;  // the protected reflection's times are sealed: no T3 - T2 column
        }
        double delay = 0;
        const uint64_t delay_cpu_before = cpu_nsec(reflector);
        auto next = Clock::now();
        for (int i = 0; i < delay_packets; i++) {
            send_packet(fd, t.reflector[0], static_cast<uint32_t>(i), length);
            if (peer::receive_datagram(fd, &back, 1000ms) <= 0) {
                return;
            }
            if (sealed_replies) {  // an authenticated reply: T3 at 16, T2 at 32 (RFC 8762 section 4.3.2)
                TWAMPTimestamp t2;
                TWAMPTimestamp t3;
                std::memcpy(&t3, reinterpret_cast<const uint8_t *>(&back) + 16, sizeof t3);
                std::memcpy(&t2, reinterpret_cast<const uint8_t *>(&back) + 32, sizeof t2);
                delay += usec_between(t2, t3);
            } else {
                delay += usec_between(back.receive_time, back.time);
            }
            next += kDelayInterval;
            std::this_thread::sleep_until(next);
        }
        result.delay_usec = delay / delay_packets;
        result.cpu_per_packet = static_cast<double>(cpu_nsec(reflector) - delay_cpu_before) / delay_packets;
    });
    run.join();
    return result;
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---- worker rows -----------------------------------------------------------

struct ParallelResult {
    double pps = -1;        // -1: a packet was lost
    double tx_waiting = 0;  // share of the senders' turns spent waiting for the window
};

// Closed loop from `pairs` sender / receiver thread pairs, each with its share
// of the senders and of `window` packets in flight, on the CPUs from
// cpu(first_cpu) on.
ParallelResult parallel_throughput(Target &t, std::size_t length, double seconds, int pairs, int window,
                                   int first_cpu) {
    struct Pair {
        std::vector<std::size_t> senders;
        std::atomic<long> sent{0}, received{0}, turns{0}, waits{0};
    };
    std::vector<std::unique_ptr<Pair>> share;
    for (int p = 0; p < pairs; p++) {
        share.push_back(std::make_unique<Pair>());
    }
    for (std::size_t i = 0; i < t.senders.size(); i++) {
        share[i % static_cast<std::size_t>(pairs)]->senders.push_back(i);
    }
    const long per_pair = std::max(1, window / pairs);
    std::atomic<bool> sending{true}, receiving{true};
    std::vector<std::thread> threads;
    for (int p = 0; p < pairs; p++) {
        Pair &pair = *share[static_cast<std::size_t>(p)];
        threads.emplace_back([&, p] {
            pin(0, cpu(first_cpu + 2 * p + 1));
            const int ep = epoll_create1(0);
            for (const std::size_t i : pair.senders) {
                epoll_event e = {};
                e.events = EPOLLIN;
                e.data.fd = t.senders[i].get();
                epoll_ctl(ep, EPOLL_CTL_ADD, t.senders[i].get(), &e);
            }
            uint8_t sink[kMaxTestPacket];
            while (receiving.load(std::memory_order_relaxed)) {
                epoll_event events[64];
                const int n = epoll_wait(ep, events, 64, 0);  // spins
                for (int i = 0; i < n; i++) {
                    while (recv(events[i].data.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
                        pair.received.fetch_add(1, std::memory_order_relaxed);
                    }
                }
            }
            close(ep);
        });
        threads.emplace_back([&, p] {
            pin(0, cpu(first_cpu + 2 * p));
            uint32_t seq = 0;
            std::size_t next = 0;
            while (sending.load(std::memory_order_relaxed)) {
                pair.turns.fetch_add(1, std::memory_order_relaxed);
                if (pair.sent.load(std::memory_order_relaxed) - pair.received.load(std::memory_order_relaxed) >=
                    per_pair) {
                    pair.waits.fetch_add(1, std::memory_order_relaxed);
                    continue;  // spins
                }
                const std::size_t i = pair.senders[next];
                send_packet(t.senders[i].get(), t.reflector[i], seq++, length);
                pair.sent.fetch_add(1, std::memory_order_relaxed);
                next = (next + 1) % pair.senders.size();
            }
        });
    }
    const auto total = [&share](auto member) {
        long sum = 0;
        for (const auto &pair : share) {
            sum += ((*pair).*member).load();
        }
        return sum;
    };
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds) * 0.1);  // warm-up
    const long start_received = total(&Pair::received);
    const long start_turns = total(&Pair::turns);
    const long start_waits = total(&Pair::waits);
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long done = total(&Pair::received) - start_received;
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    ParallelResult result;
    const long turns = total(&Pair::turns) - start_turns;
    result.tx_waiting = turns > 0 ? static_cast<double>(total(&Pair::waits) - start_waits) / turns : 0;
    sending = false;
    const auto drain_until = Clock::now() + 500ms;
    while (total(&Pair::received) < total(&Pair::sent) && Clock::now() < drain_until) {
        std::this_thread::sleep_for(1ms);
    }
    receiving = false;
    for (std::thread &thread : threads) {
        thread.join();
    }
    if (total(&Pair::received) == total(&Pair::sent)) {
        result.pps = static_cast<double>(done) / elapsed;
    }
    return result;
}

// In flight per reflecting thread: well inside one socket's receive buffer.
constexpr int kWindowPerThread = 32;

// The rows of --workers N against the N-thread echo: 64 STAMP senders and 60
// requested TWAMP sessions (57 admitted), closed loop; then the paced round
// trip of one TWAMP session. Returns the failures.
// `chosen`: the counts to run (empty: 1, 2, 4, 8 and auto).
int worker_rows(double seconds, int reps, bool smoke, std::size_t length, const std::vector<int> &chosen) {
    const int cpus = static_cast<int>(g_cpus.size());
    std::vector<int> counts = {1, 2, 4, 8};
    counts.push_back(std::min(cpus, 256));  // auto: every CPU this process may use
    if (smoke) {
        counts = {2};
    } else if (!chosen.empty()) {
        counts = chosen;
        counts.push_back(0);  // no auto row: the last one is left out below
    }
    printf("\n%-8s %-8s %-9s %6s | %12s %12s %7s | %9s | %7s | %8s | %s\n", "workers", "engine", "config", "octets",
           "server pps", "echo pps", "ratio", "vs 1 echo", "tx wait", "rtt us", "CPUs: reflector / generator");
    double single_echo[2] = {-1, -1};
    int failures = 0;
    // Each count with each engine, one server run each.
    std::vector<std::pair<std::size_t, const char *>> runs;
    for (std::size_t c = 0; c < counts.size(); c++) {
        runs.emplace_back(c, "epoll");
        runs.emplace_back(c, "io_uring");
    }
    for (const auto &[c, engine] : runs) {
        const int n = counts[c];
        const bool is_auto = c + 1 == counts.size() && !smoke;
        if (n == 0) {
            continue;
        }
        // The reflector on CPUs 0 to n - 1 (n + 0 for the server's main
        // thread, which shares them), the generator's pairs on the rest.
        const int spare = cpus - n;
        const int pairs = std::max(1, std::min(n, spare / 2));
        const int generator_cpu = spare >= 2 ? n : 0;
        char cpu_text[64];
        snprintf(cpu_text, sizeof cpu_text, "%d-%d / %d-%d", cpu(0), cpu(n - 1), cpu(generator_cpu),
                 cpu(generator_cpu + 2 * pairs - 1));
        harness::ProgramRun server;
        std::string error;
        if (!server.start(SERVER_BINARY,
                          {"--workers", is_auto ? "auto" : std::to_string(n), "--stamp", "--allow", "127.0.0.0/8",
                           "--io-engine", engine},
                          {}, &error) ||
            !harness::wait_until([] { return harness::tcp_listening(kTwampControlPort); }, 10s)) {
            fprintf(stderr, "server --workers %d: %s\n", n, error.c_str());
            return failures + 1;
        }
        std::this_thread::sleep_for(200ms);  // the threads are up
        pin_threads(server.pid(), 0, n);
        for (int kind = 0; kind < 2; kind++) {
            const bool stamp = kind == 0;
            std::vector<double> server_pps, echo_pps, ratio, waits;
            double rtt = -1;
            for (int r = 0; r < reps; r++) {
                double pps[2] = {-1, -1};
                for (int k = 0; k < 2; k++) {
                    const bool project = (k == 0) == (r % 2 == 0);
                    Target t;
                    pid_t echo = -1;
                    if (project && stamp) {
                        set_up_stamp(64, &t);
                    } else if (project && !set_up_server(6, 10, 57, &t)) {
                        fprintf(stderr, "workers %d: the server did not admit 57 sessions\n", n);
                        failures++;
                        continue;
                    } else if (!project) {
                        uint16_t port = 0;
                        echo = start_echo_group(n, &port);
                        std::this_thread::sleep_for(50ms);
                        pin_threads(echo, 0, n);
                        set_up_echo(std::vector<uint16_t>(stamp ? 64 : 57, port), &t);
                    }
                    const ParallelResult result =
                        parallel_throughput(t, length, seconds, pairs, kWindowPerThread * n, generator_cpu);
                    pps[project ? 0 : 1] = result.pps;
                    if (project) {
                        waits.push_back(result.tx_waiting);
                        if (!stamp && r == 0) {
                            rtt = stop_and_wait(t, server.pid(), length, smoke ? 100 : kRoundTrips, 0, false).rtt_usec;
                        }
                    }
                    if (echo > 0) {
                        kill(echo, SIGKILL);
                        waitpid(echo, nullptr, 0);
                    }
                    t.controls.clear();
                    std::this_thread::sleep_for(100ms);
                }
                if (pps[0] > 0 && pps[1] > 0) {
                    server_pps.push_back(pps[0]);
                    echo_pps.push_back(pps[1]);
                    ratio.push_back(pps[0] / pps[1]);
                } else {
                    fprintf(stderr, "workers %d: a run lost packets and is void\n", n);
                }
            }
            if (n == 1 && !is_auto && single_echo[kind] < 0) {
                single_echo[kind] = median(echo_pps);
            }
            const double vs_single = single_echo[kind] > 0 ? median(server_pps) / single_echo[kind] : -1;
            char label[16];
            snprintf(label, sizeof label, is_auto ? "auto=%d" : "%d", n);
            printf("%-8s %-8s %-9s %6zu | %12.0f %12.0f %7.2f | %9.2f | %6.0f%% | %8.1f | %s\n", label, engine,
                   stamp ? "STAMP 64" : "TWAMP 57", length, median(server_pps), median(echo_pps), median(ratio),
                   vs_single, 100 * median(waits), rtt, cpu_text);
            fflush(stdout);
        }
        server.stop();
    }
    return failures;
}

// Whether `name` starts with one of `prefixes` (none: every name does).
bool chosen(const std::vector<std::string> &prefixes, const std::string &name) {
    return prefixes.empty() || std::any_of(prefixes.begin(), prefixes.end(),
                                           [&name](const std::string &p) { return name.rfind(p, 0) == 0; });
}

struct Config {
    const char *name;
    int connections;
    int per_connection;
    int expected;
    bool stamp = false;  // STAMP senders instead of TWAMP test sessions
    const char *tlvs = nullptr;  // STAMP: the TLVs after the base (hex), one length only
    bool authenticated = false;  // STAMP: a server with --stamp-key-file, sealed packets
    uint32_t mode = kModeUnauthenticated;  // 2 or 4: protected test sessions (one connection)
};

// Every RFC 8972 TLV kind the reflector answers, as a sender asks for them
// (100 octets after the base).
constexpr const char *kEveryTlv =
    "8002002c 00000000 80040010 00000000000000000000000000000000 80070010 00000000000000000000000000000000"
    "80030004 00000000 80040004 b8000000 8005000c 00000001 00000000 00000000 80070010 00000000000000000000000000000000";
// CoS then the HMAC TLV (computed per packet).
constexpr const char *kCosAndHmac = "80040004 b8000000 80080010 00000000000000000000000000000000";
constexpr const char *kNoTlv = "";
constexpr const char *kBenchKey = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

// The key file the server reads: only its user may read it.
std::string write_key_file() {
    const std::string dir = harness::make_temp_dir("pathecho-bench-keys");
    const std::string path = dir + "/keys";
    std::ofstream(path) << kBenchKeys;
    if (chown(path.c_str(), harness::kUnprivilegedId, harness::kUnprivilegedId) != 0 ||
        chmod(path.c_str(), 0600) != 0) {
        return "";
    }
    return path;
}

}  // namespace

int main(int argc, char *argv[]) {
    double seconds = 2;
    int reps = 5;
    bool smoke = false;
    std::vector<std::string> only;  // the rows whose configuration name starts with one of these
    std::vector<int> worker_counts;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else if (arg == "--reps" && i + 1 < argc) {
            reps = atoi(argv[++i]);
        } else if (arg == "--only" && i + 1 < argc) {
            only.push_back(argv[++i]);
        } else if (arg == "--workers" && i + 1 < argc) {
            for (const char *at = argv[++i]; *at != '\0';) {
                char *end = nullptr;
                worker_counts.push_back(static_cast<int>(strtol(at, &end, 10)));
                at = *end == ',' ? end + 1 : end;
                if (worker_counts.back() < 1 || (*end != ',' && *end != '\0')) {
                    fprintf(stderr, "--workers: counts from 1, separated by commas\n");
                    return 2;
                }
            }
        } else if (arg == "--smoke") {
            smoke = true;
        } else {
            fprintf(stderr, "usage: %s [--seconds S] [--reps N] [--smoke] [--only NAME]... [--workers N,...]\n",
                    argv[0]);
            return 2;
        }
    }
    if (smoke) {
        seconds = std::min(seconds, 0.3);
        reps = 1;
    }
    std::string error;
    if (!harness::enter_private_network(&error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (CPU_ISSET(c, &allowed)) {
            g_cpus.push_back(c);
        }
    }
    KeyTable keys;
    const std::string key_text = kBenchKeys;
    const auto *twamp_key_octets = reinterpret_cast<const uint8_t *>(key_text.data());
    parse_key_text(std::span<const uint8_t>(twamp_key_octets, key_text.size()), &keys);
    const std::string twamp_key_path = write_key_file();
    if (twamp_key_path.empty()) {
        perror("bench TWAMP key file");
        return 1;
    }
    // The authenticated rows' server reads its key from a file of its own user.
    const std::string key_path = harness::make_temp_dir("pathecho-bench-keys") + "/keys";
    std::ofstream(key_path) << "127.0.0.0/8 " << kBenchKey << "\n";
    if (chown(key_path.c_str(), harness::kUnprivilegedId, harness::kUnprivilegedId) != 0 ||
        chmod(key_path.c_str(), 0600) != 0) {
        perror("bench key file");
        return 1;
    }
    HmacSha256 bench_key;
    const std::vector<uint8_t> key_octets = hex_octets(kBenchKey);
    bench_key.set_key(key_octets);
    harness::ProgramRun server;
    bool keyed_server = false;
    const char *server_engine = "";
    const auto start_server = [&](bool keyed, const char *engine) {
        server.stop();
        // Modes 1, 2 and 4 offered; the mode-1 rows choose mode 1.
        std::vector<std::string> args = {"-a",      "7",       "--key-file", twamp_key_path, "--stamp",
                                         "--allow", "127.0.0.0/8", "--io-engine", engine};
        if (keyed) {
            args.insert(args.end(), {"--stamp-key-file", key_path});
        }
        if (!server.start(SERVER_BINARY, args, {}, &error) ||
            !harness::wait_until([] { return harness::tcp_listening(kTwampControlPort); }, 10s)) {
            fprintf(stderr, "server: %s%s\n", error.c_str(), server.err().c_str());
            return false;
        }
        keyed_server = keyed;
        server_engine = engine;
        pin(server.pid(), cpu(0));
        return true;
    };
    printf("reflector on CPU %d, load generator on CPUs %d (sender, round trips) and %d (receiver)\n", cpu(0),
           cpu(1), cpu(2));

    // Worker rows are named "workers": --only workers runs just them.
    const Config all[] = {{"1 session", 1, 1, 1},          {"10 sessions", 1, 10, 10},
                          {"6 x 10 (57)", 6, 10, 57},      {"STAMP 1", 0, 0, 1, true},
                          {"STAMP 10", 0, 0, 10, true},    {"STAMP 57", 0, 0, 57, true},
                          {"STAMP TLVs 1", 0, 0, 1, true, kEveryTlv},
                          {"STAMP auth 1", 0, 0, 1, true, kNoTlv, true},
                          {"STAMP TLV+A", 0, 0, 1, true, kCosAndHmac, true},
                          {"mode 2, 1", 1, 1, 1, false, nullptr, false, kModeAuthenticated},
                          {"mode 2, 10", 1, 10, 10, false, nullptr, false, kModeAuthenticated},
                          {"mode 4, 1", 1, 1, 1, false, nullptr, false, kModeEncrypted},
                          {"mode 4, 10", 1, 10, 10, false, nullptr, false, kModeEncrypted}};
    // The shortest request of each: a TWAMP sender packet padded to the
    // reflection's 41 octets, the 44-octet STAMP base packet.
    const std::size_t twamp_lengths[] = {41, 1472};
    const std::size_t stamp_lengths[] = {kStampBaseLength, 1472};
    // Modes 2 and 4: the 112-octet reflection's length, and the longest.
    const std::size_t protected_lengths[] = {kReflectorAHeaderLength, 1472};
    // The four reflectors of each row: the bare echo (a blocking receive per
    // datagram), the batching echo (recvmmsg / sendmmsg), and the server with
    // each engine. Ratios are the server's against the echo named.
    enum Reflector { kEcho, kMmsg, kEpoll, kUring, kReflectors };
    const char *const engines[kReflectors] = {nullptr, nullptr, "epoll", "io_uring"};
    printf("%-12s %6s | %10s %10s %10s %10s | %5s %5s %5s %5s | %6s %6s %6s %5s %5s | %6s %6s %6s %5s %5s | %5s %5s "
           "%5s\n",
           "config", "octets", "echo pps", "mmsg pps", "epoll pps", "uring pps", "e/ech", "u/ech", "e/mm", "u/mm",
           "echo", "epoll", "uring", "e/ech", "u/ech", "echo", "epoll", "uring", "e/ech", "u/ech", "echo", "epoll",
           "uring");
    printf("%-12s %6s | %43s | %23s | %34s | %34s | %17s\n", "", "", "closed-loop throughput", "vs echo, vs mmsg",
           "paced round trip (us)", "CPU per packet at 10 kpps (ns)", "T3 - T2 (us)");
    int failures = 0;
    for (const Config &config : all) {
        if (!chosen(only, config.name)) {
            continue;
        }
        g_payload.tlvs = config.tlvs != nullptr ? hex_octets(config.tlvs) : std::vector<uint8_t>{};
        g_payload.key = config.authenticated ? &bench_key : nullptr;
        const bool protect = config.mode != kModeUnauthenticated;
        for (const std::size_t length : config.stamp ? stamp_lengths : protect ? protected_lengths : twamp_lengths) {
            if (smoke && (config.expected != 1 || length == 1472)) {
                continue;
            }
            if (config.tlvs != nullptr && length == 1472) {
                continue;  // the TLV rows have the one length their TLVs make
            }
            // Per reflector: each repetition's figures; the ratios per repetition.
            std::vector<double> pps[kReflectors];
            std::vector<double> rtt[kReflectors], cpu_ns[kReflectors], delay[kReflectors];
            std::vector<double> pps_ratio[4], rtt_ratio[2], cpu_ratio[2];
            for (int r = 0; r < reps; r++) {
                double rep_pps[kReflectors] = {-1, -1, -1, -1};
                StopAndWait sw[kReflectors];
                // The order turns round from one repetition to the next.
                for (int k = 0; k < kReflectors; k++) {
                    const auto which = static_cast<Reflector>(r % 2 == 0 ? k : kReflectors - 1 - k);
                    const bool project = which == kEpoll || which == kUring;
                    if (which == kMmsg && protect) {
                        continue;  // the batching echo answers mode 1 only
                    }
                    if (project && (server_engine != engines[which] || keyed_server != config.authenticated ||
                                    !server.running()) &&
                        !start_server(config.authenticated, engines[which])) {
                        return 1;
                    }
                    Target t;
                    pid_t echo = -1;
                    if (project && config.stamp) {
                        set_up_stamp(config.expected, &t);
                    } else if (project && protect) {
                        if (!set_up_protected_server(config.mode, config.expected, keys, &t)) {
                            fprintf(stderr, "%s: the protected sessions could not be set up\n", config.name);
                            failures++;
                            continue;
                        }
                    } else if (project) {
                        if (!set_up_server(config.connections, config.per_connection, config.expected, &t)) {
                            fprintf(stderr, "%s: the server did not admit %d sessions\n", config.name,
                                    config.expected);
                            failures++;
                            continue;
                        }
                    } else {
                        std::vector<uint16_t> ports;
                        std::vector<EchoKeys> echo_keys;
                        if (protect) {
                            echo_keys = protected_echo_keys(config.mode, config.expected, &t);
                        }
                        echo = start_echo(config.expected, &ports, echo_keys, which == kMmsg);
                        set_up_echo(ports, &t);
                        t.one_socket = config.stamp;  // the same window as the server's row
                    }
                    const pid_t reflector = project ? server.pid() : echo;
                    rep_pps[which] = throughput(t, length, seconds);
                    if (config.expected == 1) {
                        sw[which] =
                            stop_and_wait(t, reflector, length, smoke ? 100 : kRoundTrips, smoke ? 100 : kDelayPackets,
                                          project && config.authenticated);
                    }
                    if (echo > 0) {
                        kill(echo, SIGKILL);
                        waitpid(echo, nullptr, 0);
                    }
                    t.controls.clear();  // closes the sessions
                    t.connection.reset();
                    std::this_thread::sleep_for(100ms);
                }
                for (int k = 0; k < kReflectors; k++) {
                    if (rep_pps[k] > 0) {
                        pps[k].push_back(rep_pps[k]);
                    }
                    if (sw[k].rtt_usec > 0) {
                        rtt[k].push_back(sw[k].rtt_usec);
                        cpu_ns[k].push_back(sw[k].cpu_per_packet);
                        delay[k].push_back(sw[k].delay_usec);
                    }
                }
                for (int e = 0; e < 2; e++) {
                    const int engine = kEpoll + e;
                    for (int ref = 0; ref < 2; ref++) {
                        const int against = ref == 0 ? kEcho : kMmsg;
                        if (rep_pps[engine] > 0 && rep_pps[against] > 0) {
                            pps_ratio[2 * ref + e].push_back(rep_pps[engine] / rep_pps[against]);
                        }
                    }
                    if (sw[engine].rtt_usec > 0 && sw[kEcho].rtt_usec > 0) {
                        rtt_ratio[e].push_back(sw[engine].rtt_usec / sw[kEcho].rtt_usec);
                        cpu_ratio[e].push_back(sw[engine].cpu_per_packet / sw[kEcho].cpu_per_packet);
                    }
                }
                if (rep_pps[kEcho] < 0 || rep_pps[kEpoll] < 0 || rep_pps[kUring] < 0) {
                    fprintf(stderr, "%s/%zu: a run lost packets and is void\n", config.name, length);
                }
            }
            printf("%-12s %6zu | %10.0f %10.0f %10.0f %10.0f | %5.2f %5.2f %5.2f %5.2f | %6.1f %6.1f %6.1f %5.2f "
                   "%5.2f | %6.0f %6.0f %6.0f %5.2f %5.2f | %5.2f %5.2f %5.2f\n",
                   config.name,
                   g_payload.key != nullptr || !g_payload.tlvs.empty()
                       ? (g_payload.key != nullptr ? kStampAuthBaseLength : kStampBaseLength) + g_payload.tlvs.size()
                       : length,
                   median(pps[kEcho]), median(pps[kMmsg]), median(pps[kEpoll]), median(pps[kUring]),
                   median(pps_ratio[0]), median(pps_ratio[1]), median(pps_ratio[2]), median(pps_ratio[3]),
                   median(rtt[kEcho]), median(rtt[kEpoll]), median(rtt[kUring]), median(rtt_ratio[0]),
                   median(rtt_ratio[1]), median(cpu_ns[kEcho]), median(cpu_ns[kEpoll]), median(cpu_ns[kUring]),
                   median(cpu_ratio[0]), median(cpu_ratio[1]), median(delay[kEcho]), median(delay[kEpoll]),
                   median(delay[kUring]));
            fflush(stdout);
        }
    }
    server.stop();
    g_payload = {};  // the worker rows send plain packets
    if (chosen(only, "workers")) {
        failures += worker_rows(seconds, reps, smoke, twamp_lengths[0], worker_counts);
    }
    // Modes 2 and 4 beside mode 1: the reflector's added work per packet
    // (open the sender packet, seal the reflection), informational.
    printf("\n%-12s %6s | %12s %12s\n", "mode", "octets", "crypto ns", "vs mode 1");
    for (const std::size_t length : {kReflectorAHeaderLength, std::size_t{1472}}) {
        const int packets = smoke ? 1000 : 200000;
        const double base = crypto_nsec_per_packet(kModeUnauthenticated, length, packets);
        for (const uint32_t mode : {kModeUnauthenticated, kModeAuthenticated, kModeEncrypted}) {
            const double nsec = crypto_nsec_per_packet(mode, length, packets);
            if (nsec < 0) {
                fprintf(stderr, "mode %u: a crypto step failed\n", static_cast<unsigned>(mode));
                failures++;
                continue;
            }
            printf("%-12u %6zu | %12.0f %+12.0f\n", static_cast<unsigned>(mode), length, nsec, nsec - base);
        }
    }
    return failures == 0 ? 0 : 1;
}
