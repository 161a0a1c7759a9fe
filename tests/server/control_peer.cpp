/*
 * Plays the far side of a TWAMP control connection and of its UDP test streams over plain sockets.
 * With a server running, connect_control gives the stream, handshake takes it through the set-up
 * exchange, and request or send_all then sends messages made by the builder functions, whose
 * replies read_exact collects. The builders zero a whole message before filling in fields, so
 * unset fields go out as zero. The reading functions turn their wait into a steady-clock deadline
 * and poll before each recv, so a silent server cannot hang a test.
 */
#include "tests/server/control_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/timestamp.h"

namespace peer {

namespace {

// The error estimate this scripted peer claims for its own clock.
constexpr uint16_t kScriptedErrorEstimate = 0x8001;

using Clock = std::chrono::steady_clock;
// Upper limit for the length given to send_test_packet; anything longer is refused before sending.
constexpr std::size_t kMaxDatagram = 2048;

// Clamped at zero because poll takes a negative time-out as "wait for ever". With 2.7 ms left it
// gives 2; 5 ms past the deadline it gives 0, not -5.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// End of stream and socket errors also make poll return a positive count, so true means that recv
// will not block, not that data is there.
bool readable(int fd, Clock::time_point deadline) {
    pollfd p = {fd, POLLIN, 0};
    int result;
    // A signal may interrupt poll. The remaining time is worked out again each round, so
    // interruptions do not lengthen the wait.
    do {
        result = poll(&p, 1, remaining_ms(deadline));
    } while (result < 0 && errno == EINTR && Clock::now() < deadline);
    return result > 0;
}

// Returns the size of the structure actually filled, which bind, connect and sendto need instead
// of the size of sockaddr_storage.
socklen_t make_address(int family, const char *address, uint16_t port, sockaddr_storage *out) {
    std::memset(out, 0, sizeof *out);
    if (family == AF_INET6) {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(out);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        inet_pton(AF_INET6, address, &a6->sin6_addr);
        return sizeof *a6;
    }
    auto *a4 = reinterpret_cast<sockaddr_in *>(out);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    inet_pton(AF_INET, address, &a4->sin_addr);
    return sizeof *a4;
}

}  // namespace

unique_fd connect_control(int family, milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    sockaddr_storage server;
    const socklen_t length = make_address(family, family == AF_INET6 ? "::1" : "127.0.0.1", kTwampControlPort,
                                          &server);
    // Every attempt uses a new socket, since POSIX leaves a socket's state unspecified after a
    // failed connect. The deadline is checked after the attempt, so even a zero wait tries once.
    for (;;) {
        unique_fd fd(socket(family, SOCK_STREAM, 0));
        if (connect(fd.get(), reinterpret_cast<sockaddr *>(&server), length) == 0) {
            return fd;
        }
        if (Clock::now() >= deadline) {
            return {};
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
}

bool send_all(int fd, const void *data, std::size_t length) {
    const auto *octets = static_cast<const uint8_t *>(data);
    while (length > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t sent = send(fd, octets, length, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        octets += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

// One deadline covers the whole message, so octets that trickle in do not extend it. On false, the
// start of the buffer may already be overwritten.
bool read_exact(int fd, void *data, std::size_t length, milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    auto *octets = static_cast<uint8_t *>(data);
    while (length > 0) {
        if (!readable(fd, deadline)) {
            return false;
        }
        const ssize_t got = recv(fd, octets, length, 0);
        if (got <= 0) {
            return false;
        }
        octets += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

bool closed_by_peer(int fd, milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    uint8_t scratch[4096];
    while (readable(fd, deadline)) {
        // Zero is an orderly close and a negative result covers a reset; both count as closed.
        if (recv(fd, scratch, sizeof scratch, 0) <= 0) {
            return true;
        }
    }
    return false;
}

bool nothing_arrives(int fd, milliseconds wait) { return !readable(fd, Clock::now() + wait); }

SetUpResponse set_up_response(uint32_t mode) {
    SetUpResponse resp;
    std::memset(&resp, 0, sizeof resp);
    resp.Mode = htonl(mode);
    return resp;
}

RequestSession request_session(uint16_t sender_port, uint16_t receiver_port, uint32_t timeout_seconds,
                               uint8_t dscp_octet) {
    RequestSession req;
    std::memset(&req, 0, sizeof req);
    req.Type = kRequestTWSession;
    req.IPVN = 4;
    req.SenderPort = htons(sender_port);
    req.ReceiverPort = htons(receiver_port);
    req.SenderAddress = htonl(INADDR_LOOPBACK);
    req.ReceiverAddress = htonl(INADDR_LOOPBACK);
    req.StartTime = get_timestamp();
    req.Timeout.integer = htonl(timeout_seconds);
    // Copied into the field's first octet in memory without byte-order conversion; the rest of the
    // field stays zero.
    std::memcpy(&req.TypePDescriptor, &dscp_octet, 1);
    return req;
}

StartSessions start_sessions() {
    StartSessions msg;
    std::memset(&msg, 0, sizeof msg);
    msg.Type = kStartSessions;
    return msg;
}

StopSessions stop_sessions(uint32_t sessions) {
    StopSessions msg;
    std::memset(&msg, 0, sizeof msg);
    msg.Type = kStopSessions;
    msg.SessionsNo = htonl(sessions);
    return msg;
}

bool handshake(int fd, uint32_t mode, ServerStart *start, ServerGreeting *greeting) {
    ServerGreeting greet;
    ServerStart reply;
    const SetUpResponse resp = set_up_response(mode);
    // The order follows the protocol, and the short circuit stops at the first step that fails,
    // leaving both outputs untouched.
    if (!read_exact(fd, &greet, sizeof greet) || !send_all(fd, &resp, sizeof resp) ||
        !read_exact(fd, &reply, sizeof reply)) {
        return false;
    }
    if (start != nullptr) {
        *start = reply;
    }
    if (greeting != nullptr) {
        *greeting = greet;
    }
    return true;
}

// True means that a complete reply came, even one that refuses the session; callers check its
// Accept field themselves.
bool request(int fd, const RequestSession &req, AcceptSession *accept) {
    return send_all(fd, &req, sizeof req) && read_exact(fd, accept, sizeof *accept);
}

unique_fd udp_socket(int family, const char *address, uint16_t *port) {
    unique_fd fd(socket(family, SOCK_DGRAM, 0));
    sockaddr_storage local;
    const socklen_t length = make_address(family, address, 0, &local);
    if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr *>(&local), length) != 0) {
        return {};
    }
    // Binding to port 0 let the system choose, so the real port has to be read back into the same
    // structure.
    socklen_t got = sizeof local;
    getsockname(fd.get(), reinterpret_cast<sockaddr *>(&local), &got);
    *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(local).sin6_port
                                     : reinterpret_cast<sockaddr_in &>(local).sin_port);
    return fd;
}

bool send_test_packet(int fd, int family, const char *address, uint16_t port, uint32_t seq, std::size_t length) {
    SenderUPacket pack;
    std::memset(&pack, 0, sizeof pack);
    pack.seq_number = htonl(seq);
    pack.time = get_timestamp();
    pack.error_estimate = htons(kScriptedErrorEstimate);
    uint8_t datagram[kMaxDatagram] = {};  // room for datagrams longer than the record
    std::memcpy(datagram, &pack, sizeof pack);
    sockaddr_storage to;
    const socklen_t to_length = make_address(family, address, port, &to);
    // The length is checked before sendto reads the buffer. A length below the record size cuts
    // the record short; a greater one adds zeros after it.
    return length <= sizeof datagram &&
           sendto(fd, datagram, length, 0, reinterpret_cast<sockaddr *>(&to), to_length) ==
               static_cast<ssize_t>(length);
}

int receive_datagram(int fd, ReflectorUPacket *packet, milliseconds wait) {
    if (!readable(fd, Clock::now() + wait)) {
        return -1;
    }
    // Cleared first so that fields beyond a short datagram read as zero. An empty datagram gives
    // 0, while a time-out gives -1 and leaves the packet as it was.
    std::memset(packet, 0, sizeof *packet);
    return static_cast<int>(recv(fd, packet, sizeof *packet, 0));
}

}  // namespace peer
