// The non-blocking TWAMP-Control client against a scripted server on the
// other end of a socketpair: the octets it sends, the messages it accepts
// however they are split, several sessions on one connection, and every way
// an attempt fails, in modes 1, 2, 4 and 8 (the scripted server uses the
// same security primitives a server does).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/security/control_stream.h"
#include "common/security/key_file.h"
#include "common/security/set_up.h"
#include "common/twamp.h"
#include "common/unique_fd.h"
#include "common/sender/control_client.h"

namespace {

using Step = ControlClient::Step;
// Shared by both ends: request() gives it to the client and ProtectedHandshake::SetUp() puts it in
// the server's key table, so the two derive the same keys unless a test replaces one.
constexpr const char kPassphrase[] = "prober-test-secret";
constexpr uint32_t kAllEvents = EPOLLIN | EPOLLOUT;

// strlen() leaves the terminating NUL out of the secret; counting it would give a key different
// from the one parsed from the key text.
std::shared_ptr<const SecretBuffer> passphrase(const char *text) {
    return std::make_shared<const SecretBuffer>(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text), std::strlen(text)));
}

// Clears the whole record, padding and reserved fields included, so that no indeterminate octets
// reach the socket. Record has to be a plain wire struct for memset() to be valid.
template <typename Record>
Record zeroed() {
    Record record;
    std::memset(&record, 0, sizeof record);
    return record;
}

// The server's end of the pair: writes crafted messages, reads what the
// machine sent, and seals or opens them in a protected mode.
class ScriptedServer {
public:
    // Borrows the descriptor: Pair::server owns it, and a test closes the server's end by
    // resetting that member, after which this object must not read or write.
    explicit ScriptedServer(int fd) : fd_(fd) {}

    // Keeps a copy of the greeting because accept_set_up() later checks the client's answer
    // against the very secrets sent here. Call it before accept_set_up(), and write the returned
    // record unchanged.
    ServerGreeting greeting(uint32_t modes, uint32_t count = 1024) {
        ServerGreeting greet = zeroed<ServerGreeting>();
        greet.Modes = htonl(modes);
        EXPECT_TRUE(fill_greeting_secrets(&greet, count));
        sent_greeting_ = greet;
        return greet;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into a failed assertion instead of a SIGPIPE
    // that would kill the test program. The ASSERT leaves only this function, so the calling test
    // runs on after a failure.
    void write(const void *octets, std::size_t length) {
        ASSERT_EQ(send(fd_, octets, length, MSG_NOSIGNAL), static_cast<ssize_t>(length));
    }
    template <typename Record>
    void write(const Record &record) {
        write(&record, sizeof record);
    }
    // Everything the machine sent so far.
    std::vector<uint8_t> read_all() {
        std::vector<uint8_t> octets;
        uint8_t chunk[1024];
        // Stops at the first recv() that returns 0 or less, so an empty queue and a closed peer
        // look the same. MSG_DONTWAIT keeps a test from hanging when the client sent nothing.
        for (ssize_t got; (got = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) {
            octets.insert(octets.end(), chunk, chunk + got);
        }
        return octets;
    }
    // Takes one record off the front and leaves the rest for the next call. If too few octets are
    // there, the test is marked failed and a zeroed record comes back, with the octets left in
    // place.
    template <typename Record>
    Record take(std::vector<uint8_t> *octets) {
        Record record = zeroed<Record>();
        EXPECT_GE(octets->size(), sizeof record);
        if (octets->size() >= sizeof record) {
            std::memcpy(&record, octets->data(), sizeof record);
            octets->erase(octets->begin(), octets->begin() + sizeof record);
        }
        return record;
    }

    // Protected modes: checks the SetUpResponse against `keys` and starts both streams.
    bool accept_set_up(const SetUpResponse &resp, const KeyTable &keys, ServerStart *start) {
        // Fills session_ with the keys that both streams start from. On a mismatch it returns
        // before *start is touched, so the caller must send a refusal of its own.
        if (check_set_up_secrets(sent_greeting_, resp, keys, &session_) != SetUpCheck::kOk) {
            return false;
        }
        *start = zeroed<ServerStart>();
        // The order matters: the server's IV must be in the record before the send stream starts
        // from it, and the stream must be started before it can seal the ServerStart. The receive
        // stream starts from the client's IV instead, so each direction has its own. Accept stays
        // 0 from zeroed(), which the client takes as consent.
        EXPECT_TRUE(fill_server_iv(start));
        EXPECT_EQ(channel_.receive.start(session_, std::span<const uint8_t, kAesBlock>(resp.ClientIV)),
                  ControlCheck::kOk);
        EXPECT_EQ(channel_.send.start(session_, std::span<const uint8_t, kAesBlock>(start->ServerIV)),
                  ControlCheck::kOk);
        EXPECT_EQ(channel_.send.seal_server_start(start), ControlCheck::kOk);
        return true;
    }
    // Usable only after accept_set_up() has returned true. Each stream carries its state from one
    // record to the next, so records must be opened and sealed in the order in which they cross
    // the socket.
    ControlChannel &channel() { return channel_; }
    int fd() const { return fd_; }

private:
    int fd_;
    ServerGreeting sent_greeting_ = {};
    SessionKeys session_;
    ControlChannel channel_;
};

// Owns both ends. Tests move prober into the ControlClient and keep server here, so that resetting
// it plays a server that closes the connection.
struct Pair {
    unique_fd prober;
    unique_fd server;
};

// Both ends are non-blocking, as the client is driven by readiness events and has to return kWait
// rather than block when a message is incomplete.
Pair socket_pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    return Pair{unique_fd(fds[0]), unique_fd(fds[1])};
}

// Protected modes also need a key id and passphrase; "prober-1" has to match the id in the key
// text of ProtectedHandshake::SetUp(). Tests that need feature bits set authmode themselves
// afterwards.
ControlRequest request(uint32_t mode = kModeUnauthenticated) {
    ControlRequest req;
    req.authmode = mode;
    if (mode != kModeUnauthenticated) {
        req.key_id = "prober-1";
        req.passphrase = passphrase(kPassphrase);
    }
    return req;
}

// The 120-octet packet length gives the PaddingLength values checked below: 120 - 14 = 106 with
// the unauthenticated header and 120 - 48 = 72 with the authenticated one.
SessionRequest session(uint16_t sender_port = 40000) {
    SessionRequest req;
    req.sender_port = sender_port;
    req.receiver_port = 0;
    req.packet_length = 120;
    req.dscp = 46;
    return req;
}

// Answers each kNeedSession as a sender of one test session does: its
// request, then StartSessions.
Step answer(ControlClient &machine, Step step, bool *requested) {
    // A loop, because a reply may already be waiting in the socket: request_session() can then
    // return kNeedSession at once, and start_sessions() has to follow without another event. The
    // flag belongs to the caller so that it lasts over several advance() calls; otherwise each
    // octet-sized step could ask for a new session.
    while (step == Step::kNeedSession) {
        step = *requested ? machine.start_sessions() : machine.request_session(session());
        *requested = true;
    }
    return step;
}

AcceptSession accept_session(uint8_t accept, uint16_t port) {
    AcceptSession acc = zeroed<AcceptSession>();
    acc.Accept = accept;
    acc.Port = htons(port);
    // Sixteen different octets, 0xA0 to 0xAF, so a SID that is cut short or shifted shows up in
    // the comparison.
    for (int i = 0; i < 16; ++i) {
        acc.SID[i] = static_cast<uint8_t>(0xA0 + i);
    }
    return acc;
}

StartACK start_ack(uint8_t accept) {
    StartACK ack = zeroed<StartACK>();
    ack.Accept = accept;
    return ack;
}

ServerStart server_start(uint8_t accept) {
    ServerStart start = zeroed<ServerStart>();
    start.Accept = accept;
    return start;
}

// Walks one unprotected session from connect to stop and checks after each step both the step
// returned and the exact size of what was sent. Draining the socket each time proves that the
// client sends one message per turn and waits for its answer.
TEST(ControlClient, ModeOneSendsTheExpectedOctetsAndStopsTheSession) {
    Pair pair = socket_pair();
    ControlClient machine(std::move(pair.prober), sockaddr_storage{}, request());
    ScriptedServer server(pair.server.get());
    EXPECT_EQ(machine.advance(EPOLLOUT), Step::kWait);  // connected
    server.write(server.greeting(kModeUnauthenticated | kModeAuthenticated | kModeEncrypted));
    EXPECT_EQ(machine.advance(kAllEvents), Step::kWait);
    std::vector<uint8_t> sent = server.read_all();
    ASSERT_EQ(sent.size(), sizeof(SetUpResponse));
    const SetUpResponse resp = server.take<SetUpResponse>(&sent);
    EXPECT_EQ(ntohl(resp.Mode), kModeUnauthenticated);  // the target's mode, not the strongest offered

    server.write(server_start(kOK));
    EXPECT_EQ(machine.advance(kAllEvents), Step::kNeedSession);
    EXPECT_EQ(machine.request_session(session()), Step::kWait);
    sent = server.read_all();
    ASSERT_EQ(sent.size(), sizeof(RequestSession));
    const RequestSession req = server.take<RequestSession>(&sent);
    EXPECT_EQ(req.Type, kRequestTWSession);
    EXPECT_EQ(ntohs(req.SenderPort), 40000);
    // The padding fills the packet up to the requested 120 octets after a 14-octet sender header,
    // which gives 106.
    EXPECT_EQ(ntohl(req.PaddingLength), 120u - 14u);
    const uint8_t *descriptor = reinterpret_cast<const uint8_t *>(&req.TypePDescriptor);
    // Read as raw octets, since the DSCP is expected in the first octet on the wire whatever the
    // byte order of the host. The value 46 is there unshifted.
    EXPECT_EQ(descriptor[0], 46);
    // session() sets no timeout, so the 10 seconds are the client's default.
    EXPECT_EQ(ntohl(req.Timeout.integer), 10u);

    server.write(accept_session(kOK, 5555));
    EXPECT_EQ(machine.advance(kAllEvents), Step::kNeedSession);
    EXPECT_EQ(machine.start_sessions(), Step::kWait);
    sent = server.read_all();
    ASSERT_EQ(sent.size(), sizeof(StartSessions));
    EXPECT_EQ(sent[0], kStartSessions);

    server.write(start_ack(kOK));
    EXPECT_EQ(machine.advance(EPOLLIN), Step::kStarted);
    ASSERT_EQ(machine.accepted().size(), 1u);
    EXPECT_EQ(machine.accepted()[0].server_port, 5555);
    EXPECT_EQ(machine.accepted()[0].sender_port, 40000);
    // The last octet, 0xA0 + 15, shows that the SID was copied to its end.
    EXPECT_EQ(machine.accepted()[0].sid[15], 0xAF);
    EXPECT_EQ(machine.workmode(), kModeUnauthenticated);

    // stop() reports kClosed straight away, with no answer awaited. The StopSessions is already in
    // the socket buffer, so the server can still read it afterwards.
    EXPECT_EQ(machine.stop(), Step::kClosed);
    sent = server.read_all();
    ASSERT_EQ(sent.size(), sizeof(StopSessions));
    const StopSessions stop = server.take<StopSessions>(&sent);
    EXPECT_EQ(stop.Type, kStopSessions);
    EXPECT_EQ(stop.Accept, kOK);
    EXPECT_EQ(ntohl(stop.SessionsNo), 1u);
}

// The server's four replies are laid out beforehand, without looking at what the client asks. TCP
// keeps no message boundaries, so the client has to gather a partial message and also go on with
// octets that arrived behind a complete one.
TEST(ControlClient, MessagesSplitIntoSingleOctetsOrJoinedAreServedWhole) {
    for (const bool single_octets : {true, false}) {
        SCOPED_TRACE(single_octets ? "one octet per readiness" : "all replies at once");
        Pair pair = socket_pair();
        ControlClient machine(std::move(pair.prober), sockaddr_storage{}, request());
        ScriptedServer server(pair.server.get());
        machine.advance(EPOLLOUT);
        std::vector<uint8_t> script;
        auto add = [&script](const auto &record) {
            const auto *octets = reinterpret_cast<const uint8_t *>(&record);
            script.insert(script.end(), octets, octets + sizeof record);
        };
        add(server.greeting(kModeUnauthenticated));
        add(server_start(kOK));
        add(accept_session(kOK, 6000));
        add(start_ack(kOK));
        Step last = Step::kWait;
        bool requested = false;
        if (single_octets) {
            for (std::size_t i = 0; i < script.size(); ++i) {
                server.write(&script[i], 1);
                last = answer(machine, machine.advance(EPOLLIN), &requested);
                // No reply may be acted on early or left half read: each octet but the last has to
                // end in kWait, once answer() has dealt with any kNeedSession in between.
                ASSERT_EQ(last, i + 1 == script.size() ? Step::kStarted : Step::kWait) << "octet " << i;
            }
        } else {
            server.write(script.data(), script.size());
            // One readiness event has to be enough here. With everything queued, advance() yields
            // kNeedSession, request_session() finds the AcceptSession already there, and
            // start_sessions() finds the StartACK and returns kStarted.
            last = answer(machine, machine.advance(EPOLLIN), &requested);
        }
        EXPECT_EQ(last, Step::kStarted);
        EXPECT_EQ(machine.accepted().at(0).server_port, 6000);
        // The total is exactly one message of each kind, so neither way of splitting makes the
        // client repeat or drop a request.
        EXPECT_EQ(server.read_all().size(), sizeof(SetUpResponse) + sizeof(RequestSession) + sizeof(StartSessions));
    }
}

// stop_at names the server message at which the conversation breaks off; all messages before it
// are sent normally. The expected step is the message the client was waiting for, so a refusal and
// a close at the same point differ only in the fault.
TEST(ControlClient, EachRefusalOrEndIsItsOwnFailure) {
    enum class At { kGreeting, kServerStart, kAcceptSession, kStartAck };
    const struct {
        const char *name;
        uint32_t offered;
        At stop_at;
        uint8_t accept;  // the refusing message's Accept; 0xFF: the server closes instead
        ControlFault fault;
        ControlStep step;
    } cases[] = {
        {"mode not offered", kModeAuthenticated | kModeEncrypted, At::kGreeting, 0, ControlFault::kNoCommonMode,
         ControlStep::kGreeting},
        {"closed before the greeting", kModeUnauthenticated, At::kGreeting, 0xFF, ControlFault::kClosed,
         ControlStep::kGreeting},
        {"ServerStart refused", kModeUnauthenticated, At::kServerStart, kAspectNotSupported, ControlFault::kRefused,
         ControlStep::kServerStart},
        {"closed before the ServerStart", kModeUnauthenticated, At::kServerStart, 0xFF, ControlFault::kClosed,
         ControlStep::kServerStart},
        {"session refused", kModeUnauthenticated, At::kAcceptSession, kTemporaryResourceLimitation,
         ControlFault::kRefused, ControlStep::kAcceptSession},
        {"closed before the AcceptSession", kModeUnauthenticated, At::kAcceptSession, 0xFF, ControlFault::kClosed,
         ControlStep::kAcceptSession},
        {"StartSessions refused", kModeUnauthenticated, At::kStartAck, kFailure, ControlFault::kRefused,
         ControlStep::kStartAck},
        {"closed before the StartACK", kModeUnauthenticated, At::kStartAck, 0xFF, ControlFault::kClosed,
         ControlStep::kStartAck},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair = socket_pair();
        ControlClient machine(std::move(pair.prober), sockaddr_storage{}, request());
        ScriptedServer server(pair.server.get());
        machine.advance(EPOLLOUT);
        bool requested = false;
        // Ends the conversation at the current message, either by sending the refusing record or
        // by closing without it. The result passes through answer(), because after a refused
        // session the client may ask for another one; start_sessions() is then called with none
        // accepted, and that too has to end in kFailed.
        auto refuse_or_close = [&](auto record) {
            if (c.accept == 0xFF) {
                server.read_all();  // a socket closed with unread octets resets the connection instead
                pair.server.reset();
            } else {
                server.write(record);
            }
            return answer(machine, machine.advance(EPOLLIN), &requested);
        };
        Step step = Step::kWait;
        // The client has sent nothing before the greeting, so unlike in refuse_or_close() there
        // are no unread octets to drain before closing.
        if (c.stop_at == At::kGreeting && c.accept == 0xFF) {
            pair.server.reset();
            step = machine.advance(EPOLLIN);
        } else {
            server.write(server.greeting(c.offered));
            step = machine.advance(EPOLLIN);
            if (c.stop_at == At::kServerStart) {
                step = refuse_or_close(server_start(c.accept));
            }
            // Both later stops need the ServerStart accepted and the session requested first. For
            // kStartAck the step stays as it was here, and the block below sends the AcceptSession
            // and then the refusal or the close.
            if (c.stop_at == At::kAcceptSession || c.stop_at == At::kStartAck) {
                server.write(server_start(kOK));
                ASSERT_EQ(answer(machine, machine.advance(EPOLLIN), &requested), Step::kWait);
                step = c.stop_at == At::kAcceptSession ? refuse_or_close(accept_session(c.accept, 7000))
                                                       : step;
            }
            if (c.stop_at == At::kStartAck) {
                server.write(accept_session(kOK, 7000));
                ASSERT_EQ(answer(machine, machine.advance(EPOLLIN), &requested), Step::kWait);
                step = refuse_or_close(start_ack(c.accept));
            }
        }
        EXPECT_EQ(step, Step::kFailed);
        EXPECT_EQ(machine.failure().fault, c.fault) << control_failure_text(machine.failure());
        EXPECT_EQ(machine.failure().step, c.step);
        // The server's Accept value is passed on to the caller. after_token stays false because
        // mode 1 sends no Token, so the refusal cannot be put down to a wrong key.
        if (c.fault == ControlFault::kRefused) {
            EXPECT_EQ(machine.failure().accept, c.accept);
            EXPECT_FALSE(machine.failure().after_token);
        }
        // A failed client asks for no events, so a poll loop has nothing left to wait for on it.
        EXPECT_EQ(machine.wanted_events(), 0u);
        // Accept 0 together with kGreeting picks out the "mode not offered" row, the only one in
        // which the client itself gives up and says so.
        if (c.stop_at == At::kGreeting && c.accept == 0) {
            // RFC 4656 section 3.1: a client that gives up answers with Mode 0.
            std::vector<uint8_t> sent = server.read_all();
            ASSERT_EQ(sent.size(), sizeof(SetUpResponse));
            EXPECT_EQ(server.take<SetUpResponse>(&sent).Mode, 0u);
        }
    }
}

// Greetings no set-up can follow: each says why, and only the mode the
// client cannot share is answered (with Mode 0, or with the feature bits
// when the request awaits the server's refusal).
TEST(ControlClient, GreetingsWithoutAUsableModeSayWhy) {
    const std::string http = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    const struct {
        const char *name;
        std::vector<uint8_t> octets;  // empty: a greeting offering `modes`
        uint32_t modes;
        bool await_refusal;
        ControlFault fault;
        std::string opening;
        std::size_t set_up_octets;  // what the client answered
    } rows[] = {
        {"Modes 0: full, or this client refused", {}, 0, false, ControlFault::kNoModeOffered, "", 0},
        {"feature bits only", {}, kModeReflectOctets, false, ControlFault::kNoSecurityMode, "", 0},
        {"an HTTP reply", std::vector<uint8_t>(http.begin(), http.end()), 0, false, ControlFault::kNotTwamp,
         "HTTP/1.1 400 Bad Request", 0},
        {"binary octets", std::vector<uint8_t>(20, 0xFF), 0, false, ControlFault::kNotTwamp, "", 0},
        {"no common mode, the refusal awaited", {}, kModeAuthenticated, true, ControlFault::kRefused, "",
         sizeof(SetUpResponse)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Pair pair = socket_pair();
        ControlRequest req = request();
        // With await_refusal the client answers Mode 0 and keeps waiting, so the failure comes
        // from the server's ServerStart as kRefused. Without it, a greeting with no usable mode
        // ends the attempt at once.
        req.await_refusal = row.await_refusal;
        ControlClient machine(std::move(pair.prober), sockaddr_storage{}, std::move(req));
        ScriptedServer server(pair.server.get());
        machine.advance(EPOLLOUT);
        if (row.octets.empty()) {
            server.write(server.greeting(row.modes));
        } else {
            server.write(row.octets.data(), row.octets.size());
        }
        Step step = machine.advance(EPOLLIN);
        std::vector<uint8_t> sent = server.read_all();
        ASSERT_EQ(sent.size(), row.set_up_octets);
        if (row.await_refusal) {
            ASSERT_EQ(step, Step::kWait);
            EXPECT_EQ(server.take<SetUpResponse>(&sent).Mode, 0u);
            server.write(server_start(kAspectNotSupported));
            step = machine.advance(EPOLLIN);
            EXPECT_EQ(machine.failure().step, ControlStep::kServerStart);
        }
        EXPECT_EQ(step, Step::kFailed);
        EXPECT_EQ(machine.failure().fault, row.fault) << control_failure_text(machine.failure());
        // For a text reply the opening is its first line without the CRLF, fit for an error
        // message; for binary octets it is empty.
        EXPECT_EQ(machine.failure().opening, row.opening);
        if (row.fault == ControlFault::kNotTwamp) {
            EXPECT_EQ(machine.failure().octets, row.octets.size());
        }
    }
}

// The client's -n and -o: several sessions on one connection, a refused one
// among them, the reflect-octets bit agreed and its fields in each request.
TEST(ControlClient, SeveralSessionsOnOneConnectionStopTogether) {
    Pair pair = socket_pair();
    ControlRequest req = request();
    req.authmode = kModeUnauthenticated | kModeReflectOctets | KModeSymmetrical;
    ControlClient machine(std::move(pair.prober), sockaddr_storage{}, std::move(req));
    ScriptedServer server(pair.server.get());
    machine.advance(EPOLLOUT);
    // Offers all nine low mode bits except the symmetrical one, while the request asks for
    // unauthenticated, reflect-octets and symmetrical. What both have is unauthenticated and
    // reflect-octets, which becomes the work mode.
    server.write(server.greeting(0x1FF & ~KModeSymmetrical));
    machine.advance(EPOLLIN);
    // Drains the SetUpResponse; otherwise the first take() below would read it as the start of a
    // RequestSession.
    server.read_all();
    server.write(server_start(kOK));
    ASSERT_EQ(machine.advance(EPOLLIN), Step::kNeedSession);
    EXPECT_EQ(machine.workmode(), kModeUnauthenticated | kModeReflectOctets);  // only the bits both have

    const uint8_t answers[] = {kOK, kFailure, kOK};
    // Each round uses its own ports and octets, so a mix-up between sessions shows: round i sends
    // from 40001 + i and is answered with port 7001 + i and server octets 0xBEE0 + i.
    for (uint16_t i = 0; i < 3; ++i) {
        SessionRequest one = session(static_cast<uint16_t>(40001 + i));
        one.octets_to_be_reflected = 0x1234;
        one.pad_length_to_reflect = 2;
        ASSERT_EQ(machine.request_session(one), Step::kWait);
        std::vector<uint8_t> sent = server.read_all();
        const RequestSession rs = server.take<RequestSession>(&sent);
        EXPECT_EQ(ntohs(rs.SenderPort), 40001 + i);
        EXPECT_EQ(ntohs(rs.OctetsToBeReflected), 0x1234);
        EXPECT_EQ(ntohs(rs.PadLenghtToReflect), 2);
        AcceptSession acc = accept_session(answers[i], static_cast<uint16_t>(7001 + i));
        acc.ServerOctets = htons(static_cast<uint16_t>(0xBEE0 + i));
        acc.ReflectedOctets = htons(0x1234);
        server.write(acc);
        // A refused session does not end the connection: round 1 also returns kNeedSession, and
        // only last_accept() tells the caller that it was turned down.
        ASSERT_EQ(machine.advance(EPOLLIN), Step::kNeedSession);
        EXPECT_EQ(machine.last_accept(), answers[i]);
    }
    ASSERT_EQ(machine.accepted().size(), 2u);
    EXPECT_EQ(machine.accepted()[0].sender_port, 40001);
    // The refused 40002 is left out, so index 1 holds the third request: sender port 40003, server
    // port 7001 + 2 = 7003 and server octets 0xBEE0 + 2 = 0xBEE2.
    EXPECT_EQ(machine.accepted()[1].sender_port, 40003);
    EXPECT_EQ(machine.accepted()[1].server_port, 7003);
    // server_octets is kept in network byte order, as received, whereas reflected_octets on the
    // next line is already in host order.
    EXPECT_EQ(ntohs(machine.accepted()[1].server_octets), 0xBEE2);
    EXPECT_EQ(machine.accepted()[1].reflected_octets, 0x1234);

    ASSERT_EQ(machine.start_sessions(), Step::kWait);
    server.read_all();
    server.write(start_ack(kOK));
    ASSERT_EQ(machine.advance(EPOLLIN), Step::kStarted);
    EXPECT_EQ(machine.stop(), Step::kClosed);
    std::vector<uint8_t> sent = server.read_all();
    // The count covers the two accepted sessions, not the three requested.
    EXPECT_EQ(ntohl(server.take<StopSessions>(&sent).SessionsNo), 2u);
}

// A close while sessions run is an end, not a failed attempt: the step is kClosed, though
// failure() still records that it happened in kRunning.
TEST(ControlClient, ARunningSessionWhoseServerClosesEnds) {
    Pair pair = socket_pair();
    ControlClient machine(std::move(pair.prober), sockaddr_storage{}, request());
    ScriptedServer server(pair.server.get());
    machine.advance(EPOLLOUT);
    server.write(server.greeting(kModeUnauthenticated));
    server.write(server_start(kOK));
    server.write(accept_session(kOK, 7000));
    server.write(start_ack(kOK));
    bool requested = false;
    // All replies are already queued, so a single event carries the client through to kStarted.
    ASSERT_EQ(answer(machine, machine.advance(EPOLLIN), &requested), Step::kStarted);
    const char stray[] = "stray octets";
    server.write(stray, sizeof stray);  // ignored: the server has nothing more to say
    EXPECT_EQ(machine.advance(EPOLLIN), Step::kWait);
    pair.server.reset();
    EXPECT_EQ(machine.advance(EPOLLIN | EPOLLRDHUP), Step::kClosed);
    EXPECT_EQ(machine.phase(), ControlClient::Phase::kClosed);
    EXPECT_EQ(machine.failure().step, ControlStep::kRunning);
    // The connection is already gone, so stop() must not report an orderly close as it does for a
    // running session.
    EXPECT_NE(machine.stop(), Step::kClosed);
}

// Modes 2, 4 and 8: the scripted server checks the Token and runs the
// protected stream both ways.
class ProtectedHandshake : public testing::TestWithParam<uint32_t> {
protected:
    // Builds the server's key table from the same id and passphrase that request() gives the
    // client, in the "id passphrase" form of a key file line.
    void SetUp() override {
        const std::string text = std::string("prober-1 ") + kPassphrase + "\n";
        ASSERT_TRUE(parse_key_text(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()),
                                                            text.size()),
                                   &keys)
                        .ok());
    }
    KeyTable keys;
};

TEST_P(ProtectedHandshake, SetsUpWithTheKeyAndStopsSealed) {
    const uint32_t mode = GetParam();
    Pair pair = socket_pair();
    ControlClient machine(std::move(pair.prober), sockaddr_storage{}, request(mode));
    ScriptedServer server(pair.server.get());
    machine.advance(EPOLLOUT);
    server.write(server.greeting(kModeUnauthenticated | kModeAuthenticated | kModeEncrypted | kModeHybrid));
    // The client stops here and leaves the key derivation to its caller: secrets_job() gives the
    // input, make_set_up_secrets() computes, and secrets_ready() lets the set-up go on. The costly
    // work can thus be done outside the event handling.
    ASSERT_EQ(machine.advance(EPOLLIN), Step::kNeedSecrets);
    EXPECT_TRUE(server.read_all().empty());  // nothing goes out before the key is derived
    ASSERT_EQ(machine.secrets_ready(make_set_up_secrets(machine.secrets_job())), Step::kWait);

    std::vector<uint8_t> sent = server.read_all();
    const SetUpResponse resp = server.take<SetUpResponse>(&sent);
    EXPECT_EQ(ntohl(resp.Mode), mode);
    ServerStart start;
    ASSERT_TRUE(server.accept_set_up(resp, keys, &start));
    server.write(start);
    ASSERT_EQ(machine.advance(EPOLLIN), Step::kNeedSession);
    ASSERT_EQ(machine.request_session(session()), Step::kWait);

    sent = server.read_all();
    RequestSession req = server.take<RequestSession>(&sent);
    // The record has to be opened before its fields are read, since the protected stream may have
    // encrypted them, and opening it also checks its HMAC.
    ASSERT_EQ(server.channel().receive.open(&req), ControlCheck::kOk);
    EXPECT_EQ(req.Type, kRequestTWSession);
    // Modes 2 and 4 send the 48-octet authenticated header (RFC 4656 section 4.1.2).
    EXPECT_EQ(ntohl(req.PaddingLength), mode == kModeHybrid ? 120u - 14u : 120u - 48u);
    AcceptSession acc = accept_session(kOK, 8000);
    // Sealed after the last change to the record and just before it is written; an edit after
    // sealing would break the HMAC, which is what the fault test below relies on.
    ASSERT_EQ(server.channel().send.seal(&acc), ControlCheck::kOk);
    server.write(acc);
    ASSERT_EQ(machine.advance(EPOLLIN), Step::kNeedSession);
    ASSERT_EQ(machine.start_sessions(), Step::kWait);

    sent = server.read_all();
    StartSessions ss = server.take<StartSessions>(&sent);
    ASSERT_EQ(server.channel().receive.open(&ss), ControlCheck::kOk);
    EXPECT_EQ(ss.Type, kStartSessions);
    StartACK ack = start_ack(kOK);
    ASSERT_EQ(server.channel().send.seal(&ack), ControlCheck::kOk);
    server.write(ack);
    ASSERT_EQ(machine.advance(EPOLLIN), Step::kStarted);
    EXPECT_EQ(machine.accepted().at(0).server_port, 8000);

    ASSERT_EQ(machine.stop(), Step::kClosed);
    sent = server.read_all();
    StopSessions stop = server.take<StopSessions>(&sent);
    // The third record on the receive stream, after RequestSession and StartSessions. That it
    // opens shows the client's stream kept in step up to the final message, which it sealed like
    // the others.
    ASSERT_EQ(server.channel().receive.open(&stop), ControlCheck::kOk);
    EXPECT_EQ(stop.Type, kStopSessions);
    EXPECT_EQ(ntohl(stop.SessionsNo), 1u);
}

// Each fault runs on a new connection up to the point where it shows. An excessive count, a wrong
// key and a changed HMAC are told apart by the fault, the security reason and after_token.
TEST_P(ProtectedHandshake, SecurityFaultsAreSecurityFailures) {
    const uint32_t mode = GetParam();
    enum class Fault { kCountTooLarge, kWrongKey, kFlippedAcceptSession, kFlippedStartAck };
    for (const Fault fault : {Fault::kCountTooLarge, Fault::kWrongKey, Fault::kFlippedAcceptSession,
                              Fault::kFlippedStartAck}) {
        SCOPED_TRACE(static_cast<int>(fault));
        Pair pair = socket_pair();
        ControlRequest req = request(mode);
        if (fault == Fault::kWrongKey) {
            req.passphrase = passphrase("not the passphrase");
        }
        ControlClient machine(std::move(pair.prober), sockaddr_storage{}, std::move(req));
        ScriptedServer server(pair.server.get());
        machine.advance(EPOLLOUT);
        // 1 << 20 asks for 1048576 iterations instead of 1024, above what the client accepts from
        // a server.
        server.write(server.greeting(mode, fault == Fault::kCountTooLarge ? 1u << 20 : 1024));
        Step step = machine.advance(EPOLLIN);
        if (fault == Fault::kCountTooLarge) {
            // Refused before any PBKDF2 runs.
            EXPECT_EQ(step, Step::kFailed);
            EXPECT_EQ(machine.failure().fault, ControlFault::kSecurity);
            EXPECT_EQ(machine.failure().security, SecurityFailure::kCountAboveMax);
            continue;
        }
        ASSERT_EQ(step, Step::kNeedSecrets);
        ASSERT_EQ(machine.secrets_ready(make_set_up_secrets(machine.secrets_job())), Step::kWait);
        std::vector<uint8_t> sent = server.read_all();
        ServerStart start;
        if (!server.accept_set_up(server.take<SetUpResponse>(&sent), keys, &start)) {
            // A wrong Token: the server answers Accept 1 and closes (RFC 4656 section 3.1).
            ASSERT_EQ(fault, Fault::kWrongKey);
            // Sent unsealed, because the failed check left the server without started streams; the
            // client has to act on Accept alone. after_token then tells the caller that the
            // refusal followed a Token, which hints at the key.
            server.write(server_start(kFailure));
            EXPECT_EQ(machine.advance(EPOLLIN), Step::kFailed);
            EXPECT_EQ(machine.failure().fault, ControlFault::kRefused);
            EXPECT_EQ(machine.failure().accept, kFailure);
            EXPECT_TRUE(machine.failure().after_token);
            continue;
        }
        // The other side of the check above: had the wrong passphrase been accepted, the test
        // would stop here.
        ASSERT_NE(fault, Fault::kWrongKey);
        server.write(start);
        ASSERT_EQ(machine.advance(EPOLLIN), Step::kNeedSession);
        ASSERT_EQ(machine.request_session(session()), Step::kWait);
        sent = server.read_all();
        RequestSession rs = server.take<RequestSession>(&sent);
        ASSERT_EQ(server.channel().receive.open(&rs), ControlCheck::kOk);
        AcceptSession acc = accept_session(kOK, 8000);
        ASSERT_EQ(server.channel().send.seal(&acc), ControlCheck::kOk);
        if (fault == Fault::kFlippedAcceptSession) {
            // Changed after sealing, so length and Accept value are still in order and only the
            // HMAC check can reject the record.
            acc.HMAC[3] ^= 0x01;
        }
        server.write(acc);
        step = machine.advance(EPOLLIN);
        // With a flipped AcceptSession the client has already failed and this block is skipped.
        // Here that message was intact, so the handshake goes one step further and the altered
        // StartACK must be caught instead.
        if (fault == Fault::kFlippedStartAck) {
            ASSERT_EQ(step, Step::kNeedSession);
            ASSERT_EQ(machine.start_sessions(), Step::kWait);
            StartACK ack = start_ack(kOK);
            ASSERT_EQ(server.channel().send.seal(&ack), ControlCheck::kOk);
            ack.HMAC[0] ^= 0x80;
            server.write(ack);
            step = machine.advance(EPOLLIN);
        }
        EXPECT_EQ(step, Step::kFailed);
        EXPECT_EQ(machine.failure().fault, ControlFault::kSecurity) << control_failure_text(machine.failure());
        EXPECT_EQ(machine.failure().security, SecurityFailure::kBadControlHmac);
    }
}

// Runs both protected tests once per mode. The names become part of the test names, so they have
// to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Modes, ProtectedHandshake, testing::Values(kModeAuthenticated, kModeEncrypted, kModeHybrid),
                         [](const testing::TestParamInfo<uint32_t> &info) {
                             return std::string(info.param == kModeAuthenticated ? "authenticated"
                                                : info.param == kModeEncrypted   ? "encrypted"
                                                                                 : "mixed");
                         });

}  // namespace
