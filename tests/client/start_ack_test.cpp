// The StartACK read, over a socket pair: the peer's octets in any pieces,
// a refusal, silence and an end of the connection, after a set-up in mode 1.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/control.h"
#include "client/failure.h"
#include "common/twamp.h"
#include "common/unique_fd.h"

namespace {

using namespace std::chrono_literals;

// Owns both ends of one connection; the test plays the server on one and hands the other to the
// code under test.
struct Pair {
    unique_fd server;
    unique_fd client;
};

Pair stream_pair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The peer's reads are bounded, so that a client that fails early cannot hang the test.
    timeval limit{5, 0};
    setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return {unique_fd(fds[0]), unique_fd(fds[1])};
}

// The peer's side up to the StartACK: greeting, ServerStart and one
// AcceptSession, each after the client's message it answers. What the client
// sent is all read, so that closing the peer later is an end and not a reset.
bool serve_until_start_ack(int fd) {
    auto read_exact = [fd](std::size_t length) {
        std::vector<uint8_t> octets(length);
        return recv(fd, octets.data(), length, MSG_WAITALL) == static_cast<ssize_t>(length);
    };
    ServerGreeting greet = {};
    greet.Modes = htonl(kModeUnauthenticated);
    ServerStart start = {};
    AcceptSession accept = {};
    return send(fd, &greet, sizeof greet, MSG_NOSIGNAL) == sizeof greet && read_exact(sizeof(SetUpResponse)) &&
           send(fd, &start, sizeof start, MSG_NOSIGNAL) == sizeof start && read_exact(sizeof(RequestSession)) &&
           send(fd, &accept, sizeof accept, MSG_NOSIGNAL) == sizeof accept && read_exact(sizeof(StartSessions));
}

TEST(StartAck, AcceptCodesPiecesSilenceAndTheEnd) {
    const struct {
        const char *name;
        std::vector<std::size_t> pieces;  // octets of the StartACK sent, in pieces; empty: none
        uint8_t accept;
        bool close_after;
        bool accepted;
        FailedStep step;
        std::string text;
    } rows[] = {
        {"accepted", {32}, kOK, false, true, FailedStep::kNone, ""},
        {"accepted in three pieces", {1, 15, 16}, kOK, false, true, FailedStep::kNone, ""},
        {"refused", {32}, kAspectNotSupported, false, false, FailedStep::kStartSessionsRefused,
         "Start-Sessions refused: Some aspect of the request is not supported."},
        {"undefined code", {20, 12}, 9, false, false, FailedStep::kStartSessionsRefused,
         "Start-Sessions refused: Undefined failure"},
        {"no answer", {}, kOK, false, false, FailedStep::kControlTimeout, "No Start-ACK from peer within 1 s"},
        {"cut short, then the end", {10}, kOK, true, false, FailedStep::kReceiveStartAck,
         "Error receiving Start-ACK: the server closed the connection"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Pair pair = stream_pair();
        StartACK ack = {};
        ack.Accept = row.accept;
        const auto *octets = reinterpret_cast<const uint8_t *>(&ack);
        std::thread peer([&] {
            if (!serve_until_start_ack(pair.server.get())) {
                return;
            }
            std::size_t at = 0;
            for (std::size_t piece : row.pieces) {
                send(pair.server.get(), octets + at, piece, MSG_NOSIGNAL);
                at += piece;
                std::this_thread::sleep_for(5ms);
            }
            if (row.close_after) {
                pair.server.reset();
            }
        });
        ControlConnection conn;
        conn.control_timeout_sec = 1;
        std::strcpy(conn.str_serv, "peer");
        adopt_control(std::move(pair.client), sockaddr_storage{}, ControlRequest{}, &conn);
        ClientFailure failure;
        const bool set_up = control_handshake(&conn, &failure) && request_session(&conn, SessionRequest{}, &failure);
        const bool accepted = set_up && start_sessions(&conn, &failure);
        peer.join();
        ASSERT_TRUE(set_up) << failure_text(failure);
        EXPECT_EQ(accepted, row.accepted);
        EXPECT_EQ(failure.step, row.step);
        EXPECT_EQ(failure_text(failure), row.text);
    }
}

}  // namespace
