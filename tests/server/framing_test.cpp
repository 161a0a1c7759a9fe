// The control stream over a socketpair: messages in pieces and together, in
// every state, unknown octets, commands after StopSessions, and releases.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/metrics.h"
#include "server/control_framing.h"
#include "server/slot.h"
#include "tests/server/control_peer.h"
#include "tests/server/server_fixture.h"

namespace {

using std::chrono::milliseconds;

// Drives the server's control-stream handling from the peer's end of a socket pair and checks the
// replies, the slot's state, the socket count and the stderr lines. append lays messages end to
// end in a byte vector by copying their raw octets; feed writes that vector in pieces and runs a
// server pass after each, so client and server take turns. Replies must be read before a later
// check that nothing arrives, since unread ones stay in the socket. The last test calls the length
// function directly, without a connection.
template <typename T>
void append(std::vector<uint8_t> *stream, const T &message) {
    const auto *octets = reinterpret_cast<const uint8_t *>(&message);
    stream->insert(stream->end(), octets, octets + sizeof message);
}

// Tests begin with the slot in kConnected; configure and start_two_sessions carry it on to
// kConfigured and kTesting. A failed ASSERT inside these void helpers returns from the helper
// only, so the test body still runs on.
class ControlStream : public ServerFixture {
protected:
    // `piece` must not be zero, or the loop never advances. With 340 octets and a piece of 200
    // there are two writes, 200 and 140, with a pass after each; passing the vector's own size
    // delivers everything before a single pass.
    void feed(const std::vector<uint8_t> &octets, std::size_t piece) {
        for (std::size_t at = 0; at < octets.size(); at += piece) {
            const std::size_t length = std::min(piece, octets.size() - at);
            ASSERT_TRUE(peer::send_all(peer_end.get(), octets.data() + at, length));
            pass();
        }
    }

    void configure() {
        std::vector<uint8_t> stream;
        append(&stream, peer::set_up_response(kModeUnauthenticated));
        feed(stream, stream.size());
        // Taking the ServerStart off the socket here lets callers expect their own first reply
        // next.
        ServerStart start;
        ASSERT_TRUE(peer::read_exact(peer_end.get(), &start, sizeof start));
        ASSERT_EQ(slot().status, kConfigured);
    }

    // Configured, then two sessions admitted and started.
    void start_two_sessions() {
        configure();
        std::vector<uint8_t> stream;
        append(&stream, peer::request_session(udp_port(), 0));
        append(&stream, peer::request_session(udp_port(), 0));
        append(&stream, peer::start_sessions());
        feed(stream, stream.size());
        // Two AcceptSession messages of 48 octets and one StartACK of 32. Reading all 128 leaves
        // the socket empty for later nothing_arrives checks.
        uint8_t replies[48 + 48 + 32];
        ASSERT_TRUE(peer::read_exact(peer_end.get(), replies, sizeof replies));
        ASSERT_EQ(slot().status, kTesting);
    }

    // Opens the sender's socket on first use and then returns the same port for the rest of the
    // test, so requests and the expected session lines agree on it.
    uint16_t udp_port() {
        if (!sender.valid()) {
            sender = peer::udp_socket(AF_INET, "127.0.0.1", &sender_port);
        }
        return sender_port;
    }

    // Kept open for the fixture's lifetime, so the system cannot hand the port to another socket
    // while sessions name it.
    unique_fd sender;
    uint16_t sender_port = 0;
};

TEST_F(ControlStream, ServerStartOnlyOnceTheWholeSetUpResponseHasArrived) {
    const SetUpResponse resp = peer::set_up_response(kModeUnauthenticated);
    const auto *octets = reinterpret_cast<const uint8_t *>(&resp);
    // Writes of 1, 32 and 130 octets add up to 163, one short of the 164 a SetUpResponse takes, so
    // the slot must stay in kConnected without a reply after each.
    for (const auto &[from, to] : {std::pair{0, 1}, std::pair{1, 33}, std::pair{33, 163}}) {
        ASSERT_TRUE(peer::send_all(peer_end.get(), octets + from, static_cast<std::size_t>(to - from)));
        pass();
        EXPECT_TRUE(peer::nothing_arrives(peer_end.get(), milliseconds(0))) << "after " << to << " octets";
        EXPECT_EQ(slot().status, kConnected);
    }
    ASSERT_TRUE(peer::send_all(peer_end.get(), octets + 163, 1));
    pass();
    ServerStart start;
    ASSERT_TRUE(peer::read_exact(peer_end.get(), &start, sizeof start));
    EXPECT_EQ(start.Accept, kOK);
    EXPECT_EQ(std::memcmp(&start.StartTime, &state->StartTime, sizeof start.StartTime), 0);
    EXPECT_EQ(slot().status, kConfigured);
}

// The same whole exchange, cut into pieces of every size: the same replies
// and the same final state.
TEST_F(ControlStream, AnySplitOfTheStreamGivesTheSameExchange) {
    // The stream is 164 + 112 + 32 + 32 = 340 octets. Size 1 ends a pass at every octet; 164 first
    // ends exactly on a message boundary, then its second piece holds the request, the
    // StartSessions and the first 20 octets of the StopSessions; 400 delivers all of it at once.
    const std::size_t pieces[] = {1, 7, 31, 164, 200, 400};
    for (const std::size_t piece : pieces) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        // The first round uses the fixture's connection. Later rounds find the slot still in
        // kTesting from the round before, so it is torn down and a new socket pair is placed in
        // slot 0.
        if (slot().status != kConnected) {
            TearDown();
            int fds[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            peer_end.reset(fds[1]);
            place_connection(*state, 0, unique_fd(fds[0]), loopback_peer(), kConnected);
        }
        std::vector<uint8_t> stream;
        append(&stream, peer::set_up_response(kModeUnauthenticated));
        append(&stream, peer::request_session(udp_port(), 0));
        append(&stream, peer::start_sessions());
        append(&stream, peer::stop_sessions(1));
        feed(stream, piece);

        ServerStart start;
        AcceptSession accept;
        StartACK ack;
        ASSERT_TRUE(peer::read_exact(peer_end.get(), &start, sizeof start));
        ASSERT_TRUE(peer::read_exact(peer_end.get(), &accept, sizeof accept));
        ASSERT_TRUE(peer::read_exact(peer_end.get(), &ack, sizeof ack));
        EXPECT_EQ(start.Accept, kOK);
        EXPECT_EQ(accept.Accept, kOK);
        EXPECT_NE(accept.Port, 0);  // port 0 asked: the port the system chose
        // Both sides are compared as stored, without byte-order conversion: the port told to the
        // client must be the one the session keeps.
        EXPECT_EQ(accept.Port, slot().sessions[0].req.ReceiverPort);
        EXPECT_EQ(ack.Accept, kOK);
        // StopSessions records the stop time but leaves the session open until its Timeout, 10 s
        // by default, has run out. The test's clock does not move, so the state is still kTesting.
        EXPECT_EQ(slot().status, kTesting);
        EXPECT_EQ(slot().sess_no, 1);
        EXPECT_NE(slot().shutdown_time, 0u);
        EXPECT_EQ(slot().buffered, 0u);
    }
}

TEST_F(ControlStream, UnknownCommandDropsWhatIsBufferedWithoutReply) {
    configure();
    // A 32-octet block whose first octet is no command the server takes. Without a known length
    // the start of the next message cannot be found, which is why the StartSessions behind it goes
    // too.
    std::vector<uint8_t> stream(32, 0);
    stream[0] = kExperimentation;
    append(&stream, peer::start_sessions());  // dropped with it
    feed(stream, stream.size());
    EXPECT_TRUE(peer::nothing_arrives(peer_end.get(), milliseconds(0)));
    EXPECT_EQ(slot().status, kConfigured);
    EXPECT_EQ(slot().buffered, 0u);

    // Dropping the buffer must not spoil the connection: a StartSessions sent afterwards is read
    // from its first octet and acknowledged.
    std::vector<uint8_t> again;
    append(&again, peer::start_sessions());
    feed(again, again.size());
    StartACK ack;
    EXPECT_TRUE(peer::read_exact(peer_end.get(), &ack, sizeof ack));
    EXPECT_EQ(slot().status, kConfigured);  // nothing admitted: the sweep of that pass ends the testing state
}

TEST_F(ControlStream, StopSessionsBeforeAnyStartIsConsumedSilently) {
    configure();
    std::vector<uint8_t> stream;
    // A count of 0 matches the sessions in progress, so the connection stays open. The request in
    // the same write shows that exactly the StopSessions was consumed: one AcceptSession comes
    // back and nothing else.
    append(&stream, peer::stop_sessions(0));
    append(&stream, peer::request_session(udp_port(), 0));
    feed(stream, stream.size());
    AcceptSession accept;
    ASSERT_TRUE(peer::read_exact(peer_end.get(), &accept, sizeof accept));
    EXPECT_EQ(accept.Accept, kOK);
    EXPECT_TRUE(peer::nothing_arrives(peer_end.get(), milliseconds(0)));
    EXPECT_EQ(slot().sess_no, 1);
}

TEST_F(ControlStream, RequestWhileSessionsRunIsIgnoredButAfterStopEndsThem) {
    configure();
    std::vector<uint8_t> stream;
    append(&stream, peer::request_session(udp_port(), 0));
    append(&stream, peer::request_session(udp_port(), 0));
    append(&stream, peer::start_sessions());
    append(&stream, peer::request_session(udp_port(), 0));  // sessions running: ignored
    feed(stream, stream.size());
    // Four messages went in, but there are replies to three only: 48 + 48 + 32 octets. The check
    // after the read would catch an answer to the fourth.
    uint8_t replies[48 + 48 + 32];
    ASSERT_TRUE(peer::read_exact(peer_end.get(), replies, sizeof replies));
    EXPECT_TRUE(peer::nothing_arrives(peer_end.get(), milliseconds(0)));
    EXPECT_EQ(slot().sess_no, 2);
    const int sockets_running = state->used_sockets;

    std::vector<uint8_t> after_stop;
    // Both messages arrive in one write, so the request is handled while the stopped sessions are
    // still inside their Timeout. It ends them at once, loss lines included, and is then admitted
    // as the first session of a new set.
    append(&after_stop, peer::stop_sessions(2));
    append(&after_stop, peer::request_session(udp_port(), 0));
    testing::internal::CaptureStderr();
    feed(after_stop, after_stop.size());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string sender = "[127.0.0.1]:" + std::to_string(udp_port());
    EXPECT_EQ(sids_blanked(err), session_line(0, sender) + "Session: 0, FW Lost packets: 0/0, no test packet received\n" +
                                     session_line(1, sender) +
                                     "Session: 1, FW Lost packets: 0/0, no test packet received\n");
    AcceptSession accept;
    ASSERT_TRUE(peer::read_exact(peer_end.get(), &accept, sizeof accept));
    EXPECT_EQ(accept.Accept, kOK);
    EXPECT_EQ(slot().status, kConfigured);
    EXPECT_EQ(slot().sess_no, 1);
    EXPECT_EQ(slot().shutdown_time, 0u);
    // Two test sockets closed and one opened: a net change of -1.
    EXPECT_EQ(state->used_sockets, sockets_running - 1);
}

// RFC 5357 section 3.8: a StopSessions that miscounts the sessions in
// progress closes the connection, and the results are marked invalid.
TEST_F(ControlStream, MiscountedStopSessionsClosesWithResultsMarkedInvalid) {
    start_two_sessions();

    std::vector<uint8_t> stop;
    // One session is claimed while two run. The mismatch alone must close the connection, and both
    // loss lines must carry the invalid mark.
    append(&stop, peer::stop_sessions(1));
    testing::internal::CaptureStderr();
    feed(stop, stop.size());
    const std::string sender = "[127.0.0.1]:" + std::to_string(udp_port());
    EXPECT_EQ(sids_blanked(testing::internal::GetCapturedStderr()),
              "[127.0.0.1] StopSessions for 1 sessions, 2 in progress: connection closed, results invalid\n" +
                  session_line(0, sender) + "Session: 0, FW Lost packets: 0/0, no test packet received (invalid)\n" +
                  session_line(1, sender) + "Session: 1, FW Lost packets: 0/0, no test packet received (invalid)\n");
    EXPECT_EQ(slot().status, kOffline);
    EXPECT_TRUE(peer::closed_by_peer(peer_end.get()));
}

// Sessions that REFWAIT ended are still in progress for the count, so a
// correct client's StopSessions is taken; after it none is in progress.
TEST_F(ControlStream, StopSessionsCountsSessionsRefwaitEnded) {
    start_two_sessions();
    // 901 s in microseconds, just past the 900 s of REFWAIT. SERVWAIT is as long, but it counts
    // afresh once the last session has ended, so the slot falls back to kConfigured instead of
    // being released.
    now += 901ull * 1000000u;
    testing::internal::CaptureStderr();
    pass();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(slot().status, kConfigured);  // both ended by REFWAIT

    std::vector<uint8_t> stop;
    append(&stop, peer::stop_sessions(2));
    // The count of 2 still matches although both sockets are closed. Taking it resets the number
    // in progress to 0, so the identical message below is a miscount.
    feed(stop, stop.size());
    EXPECT_EQ(slot().status, kConfigured);
    EXPECT_TRUE(peer::nothing_arrives(peer_end.get(), milliseconds(0)));

    testing::internal::CaptureStderr();
    feed(stop, stop.size());  // the same again: none is in progress now
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[127.0.0.1] StopSessions for 2 sessions, 0 in progress: connection closed, results invalid\n");
    EXPECT_EQ(slot().status, kOffline);
}

// Every release closes what the slot holds; only started sessions report.
TEST_F(ControlStream, ReleaseReportsStartedSessionsOnly) {
    for (const bool start : {false, true}) {
        SCOPED_TRACE(start ? "started" : "admitted only");
        // The first round ends with the slot released, so the second needs a new connection; the
        // first uses the one the fixture made.
        if (slot().status == kOffline) {
            int fds[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            peer_end.reset(fds[1]);
            place_connection(*state, 0, unique_fd(fds[0]), loopback_peer(), kConnected);
        }
        configure();
        // Taken before any session is admitted, so it includes the control connection but no test
        // socket. One less at the end therefore means that both test sockets were closed as well
        // as the connection.
        const int sockets_before = state->used_sockets;
        std::vector<uint8_t> stream;
        append(&stream, peer::request_session(udp_port(), 0));
        append(&stream, peer::request_session(udp_port(), 0));
        if (start) {
            append(&stream, peer::start_sessions());
        }
        feed(stream, stream.size());
        // Closing the peer's end is what makes the next pass release the slot.
        peer_end.reset();
        testing::internal::CaptureStderr();
        pass();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string sender = "[127.0.0.1]:" + std::to_string(udp_port());
        EXPECT_EQ(sids_blanked(err), start ? session_line(0, sender) +
                                                 "Session: 0, FW Lost packets: 0/0, no test packet received\n" +
                                                 session_line(1, sender) +
                                                 "Session: 1, FW Lost packets: 0/0, no test packet received\n"
                                           : "");
        EXPECT_EQ(slot().status, kOffline);
        EXPECT_EQ(state->used_sockets, sockets_before - 1);
    }
}

TEST_F(ControlStream, PeerClosingMidSetUpResponseIsReleasedOnce) {
    const SetUpResponse resp = peer::set_up_response(kModeUnauthenticated);
    // 100 of the 164 octets: the first pass keeps them and waits for more, and the second meets
    // the end of the stream.
    ASSERT_TRUE(peer::send_all(peer_end.get(), &resp, 100));
    pass();
    peer_end.reset();
    testing::internal::CaptureStderr();
    pass();
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 tests for a prefix, leaving the reason after the colon open.
    EXPECT_EQ(err.rfind("[127.0.0.1] Failed to receive SetUpResponse: ", 0), 0u) << err;
    EXPECT_EQ(slot().status, kOffline);
    // A second release of the same slot would take the count below zero.
    EXPECT_EQ(state->used_sockets, 0);
}

TEST_F(ControlStream, PeerThatNeverReadsIsReleasedWithoutStallingTheLoop) {
    configure();
    const int small = 4096;
    // A small send buffer on the server's end lets the unread replies fill it within few rounds.
    ASSERT_EQ(setsockopt(slot().socket.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::vector<uint8_t> burst;
    for (int i = 0; i < 20; i++) {
        append(&burst, peer::request_session(udp_port(), 0));
    }
    testing::internal::CaptureStderr();
    // Each round adds 20 requests whose replies nobody reads. The limit of 2000 rounds ends the
    // test with a failure if the slot is never released.
    for (int round = 0; round < 2000 && slot().status != kOffline; round++) {
        feed(burst, burst.size());
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(slot().status, kOffline);
    // EAGAIN in the message shows that the send gave up on a full buffer instead of waiting for
    // the peer to read.
    EXPECT_NE(err.find("[127.0.0.1] Failed to send the Accept-Session message: " + std::string(strerror(EAGAIN))),
              std::string::npos);
    EXPECT_EQ(state->used_sockets, 0);
}

TEST(ControlFraming, MessageLengthsByStateAndFirstOctet) {
    struct Case {
        ClientStatus status;
        uint8_t first;
        // -1 where the octet starts no message that state knows.
        int length;
    };
    // In kConnected the first octet does not matter: 0 and 5 both give 164. In kTesting a request
    // (5) keeps its 112 octets even though it is ignored while sessions run, since it must be
    // skipped whole to reach the next message.
    const Case cases[] = {
        {kConnected, 0, 164}, {kConnected, 5, 164},   {kConfigured, 5, 112}, {kConfigured, 2, 32},
        {kConfigured, 3, 32}, {kConfigured, 6, -1},   {kConfigured, 0, -1},  {kTesting, 3, 32},
        {kTesting, 5, 112},   {kTesting, 2, 32},      {kTesting, 1, -1},     {kOffline, 5, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + "/" + std::to_string(c.first));
        EXPECT_EQ(control_message_length(c.status, c.first), c.length);
    }
}

}  // namespace
