// The StartACK read, over a socket pair: the peer's octets in any pieces,
// a refusal, silence and an end of the connection.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/failure.h"
#include "client/sessions.h"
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
    // Starting from -1 keeps indeterminate values out of the unique_fd objects if socketpair
    // fails.
    int fds[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    return {unique_fd(fds[0]), unique_fd(fds[1])};
}

// A thread plays the server and sends its pieces while await_start_ack reads on the test's own
// thread. Each row then checks the result, the failed step and the user's text.
TEST(StartAck, AcceptCodesPiecesSilenceAndTheEnd) {
    const struct {
        const char *name;
        // The sum must not exceed the size of StartACK, since the thread sends straight from that
        // object.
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
        // The thread uses the pair, the row and the message by reference, so it must be joined
        // before this iteration ends.
        std::thread peer([&] {
            std::size_t at = 0;
            for (std::size_t piece : row.pieces) {
                // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
                // that would end the test program.
                send(pair.server.get(), octets + at, piece, MSG_NOSIGNAL);
                at += piece;
                // The pause makes it likely that the reader sees the pieces separately and has to
                // go on reading.
                std::this_thread::sleep_for(5ms);
            }
            // Otherwise the server end stays open past the read, so the "no answer" row meets
            // silence and not an end of the connection.
            if (row.close_after) {
                pair.server.reset();
            }
        });
        ClientFailure failure;
        const bool accepted = await_start_ack(pair.client.get(), ControlWait{1, "peer"}, &failure);
        peer.join();
        EXPECT_EQ(accepted, row.accepted);
        EXPECT_EQ(failure.step, row.step);
        EXPECT_EQ(failure_text(failure), row.text);
    }
}

}  // namespace
