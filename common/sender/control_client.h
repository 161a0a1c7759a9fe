// The TWAMP-Control client as a non-blocking state machine (RFC 5357
// sections 3.1 to 3.8, RFC 4656 section 3 for modes 2 and 4, RFC 5618 for
// mode 8): connect, ServerGreeting, SetUpResponse, ServerStart, one
// RequestSession and AcceptSession per test session, StartSessions and its
// StartACK, and StopSessions at the end. The machine owns the control socket
// and never blocks: each readiness appends what arrived, and a message is
// acted on only when it is whole. Whoever owns the loop drives it: an event
// loop with epoll, or a blocking caller that loops on poll with its own
// deadlines. Key derivation (PBKDF2) and each session's test socket are
// handed back to the caller as steps, so that neither runs inside the machine.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/security/control_stream.h"
#include "common/security/secret.h"
#include "common/security/set_up.h"
#include "common/security/session_keys.h"
#include "common/security/token.h"
#include "common/sender/control_failure.h"
#include "common/sender/session_request.h"
#include "common/twamp.h"
#include "common/unique_fd.h"

// What the client asks of the server's greeting.
struct ControlRequest {
    // The security modes allowed (the strongest one offered is chosen, RFC
    // 4656 section 3.1) and the feature bits wanted where the server offers
    // them (RFC 5357 section 3.1, RFC 6038).
    uint32_t authmode = kModeUnauthenticated;
    // With no security mode both sides allow: false gives up at once with a
    // SetUpResponse of Mode 0 (RFC 4656 section 3.1); true sends the common
    // feature bits alone (Mode 0 when there are none) and reads the server's
    // ServerStart, whose refusal is then the failure.
    bool await_refusal = false;
    std::string key_id;  // modes 2, 4 and 8
    std::shared_ptr<const SecretBuffer> passphrase;
    uint32_t max_count = kDefaultMaxCount;  // the largest greeting Count we run PBKDF2 for
};

// The set-up secrets of modes 2, 4 and 8, made off the loop (or inline by a
// blocking caller): KeyID, Token (PBKDF2 under the greeting's Salt and
// Count) and Client-IV, and the session keys the Token carries.
struct SetUpSecretsJob {
    ServerGreeting greeting = {};
    std::string key_id;
    std::shared_ptr<const SecretBuffer> passphrase;
};
struct SetUpSecrets {
    SetUpBuild status = SetUpBuild::kCryptoFailure;
    SetUpResponse response = {};
    SessionKeys keys;
};
// Runs on any thread; touches nothing but its arguments.
SetUpSecrets make_set_up_secrets(const SetUpSecretsJob &job);

// A test session the server accepted.
struct AcceptedSession {
    uint16_t sender_port = 0;      // from its request, host order
    uint16_t server_port = 0;      // the reflector's test port, host order
    std::array<uint8_t, kSidLength> sid = {};
    uint16_t server_octets = 0;    // network order, as received
    uint16_t reflected_octets = 0; // host order
};

// Whoever wants to see the set-up as it happens (the client's verbose
// lines); every call comes before the machine acts on what it reports.
class ControlTrace {
public:
    virtual ~ControlTrace() = default;
    // A whole ServerGreeting with `modes` (host order) came.
    virtual void greeting_received(uint32_t modes) = 0;
    // A SetUpResponse with `mode` is about to go out (not the Mode 0 of a client that gives up).
    virtual void set_up_sending(uint32_t mode) = 0;
};

class ControlClient {
public:
    enum class Phase {
        kConnecting,
        kGreeting,
        kSecrets,        // waiting for the set-up secrets
        kServerStart,
        kIdle,           // set up: waiting for the caller's next request or StartSessions
        kAcceptSession,
        kStartAck,
        kRunning,
        kStopping,       // the StopSessions is going out
        kFailed,
        kClosed,         // the running sessions' connection ended, or they were stopped
    };
    // What the caller does next.
    enum class Step {
        kWait,          // wait for wanted_events()
        kNeedSecrets,   // run make_set_up_secrets(secrets_job()), then secrets_ready()
        kNeedSession,   // request_session() for the next test session, or start_sessions()
        kStarted,       // the StartACK accepted StartSessions: the test sessions run
        kFailed,        // the attempt failed: failure() says how
        kClosed,        // the connection of the running sessions ended, or the StopSessions went out
    };

    // `socket`: a non-blocking stream socket whose connect to `server` is
    // under way or done. `trace` may be null; it must outlive the machine.
    ControlClient(unique_fd socket, const sockaddr_storage &server, ControlRequest request,
                  ControlTrace *trace = nullptr);

    // Acts on the events (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP, EPOLLRDHUP)
    // the socket reported.
    Step advance(uint32_t events);
    // EPOLLIN, EPOLLRDHUP and/or EPOLLOUT: what the socket is to be waited for now.
    uint32_t wanted_events() const;

    SetUpSecretsJob secrets_job() const;
    Step secrets_ready(SetUpSecrets secrets);

    // kIdle: sends the RequestSession of one more test session (sealed in
    // modes 2, 4 and 8). Its answer comes back as kNeedSession again, the
    // accepted ones in accepted(), a refusal in last_accept().
    Step request_session(const SessionRequest &request);
    // kIdle: sends StartSessions, or fails with the last refusal when no
    // session was accepted.
    Step start_sessions();

    // Once StartSessions went out and while the connection works (the
    // sessions run, or their StartACK was refused or has not come): sends a
    // StopSessions for the accepted sessions (sealed in modes 2, 4 and 8).
    // kClosed when it went out whole, kWait when the rest goes out on the
    // next writable advance, kFailed when it could not be sent (or no
    // StopSessions is due).
    Step stop();

    Phase phase() const { return phase_; }
    // The message the current phase sends or waits for.
    ControlStep step() const;
    const ControlFailure &failure() const { return failure_; }
    // The agreed mode word (valid from the SetUpResponse on).
    uint32_t workmode() const { return workmode_; }
    const std::vector<AcceptedSession> &accepted() const { return accepted_; }
    // The Accept code of the last AcceptSession.
    uint8_t last_accept() const { return last_accept_; }
    // Octets received and not yet served (a greeting cut short).
    std::size_t buffered() const { return in_.size(); }
    // The local and the server's address of the connection (the local one
    // from the connect on).
    const sockaddr_storage &local() const { return local_; }
    const sockaddr_storage &server() const { return server_; }
    // Modes 2, 4 and 8: the keys of the control connection, for each test
    // session's keys (RFC 4656 section 4.1.2).
    const SessionKeys &session_keys() const { return keys_; }
    int socket() const { return socket_.get(); }

private:
    Step on_connected();
    Step on_readable();
    Step flush();
    Step serve_input();
    // flush(), then, with nothing left to wait for, serves what came meanwhile.
    Step flush_then_serve();
    // Serves one whole `Record` from the input with `handler`; false when
    // it is not all there yet.
    template <typename Record, typename Handler>
    bool serve_one(Handler handler, Step *step);
    Step on_greeting(const ServerGreeting &greeting);
    Step send_set_up(SetUpResponse response);
    Step on_server_start(ServerStart start);
    Step on_accept_session(AcceptSession accept);
    Step on_start_ack(StartACK ack);
    void queue(const void *message, std::size_t length, ControlStep step);
    // Seals `message` (modes 2, 4 and 8) and queues it as `step`; when it
    // cannot be sealed, the failure step (`detail` says which message).
    template <typename Message>
    std::optional<Step> seal_and_queue(Message *message, ControlStep step, const char *detail);
    Step fail(ControlFault fault, ControlStep step, int error = 0);
    Step fail_security(SecurityFailure security, const char *detail);
    Step fail_refused(uint8_t accept);
    bool not_a_greeting() const;
    bool protect() const;

    unique_fd socket_;
    sockaddr_storage server_;
    sockaddr_storage local_ = {};
    ControlRequest request_;
    ControlTrace *trace_;
    Phase phase_ = Phase::kConnecting;
    ControlStep sending_ = ControlStep::kConnect;  // the message whose octets are in out_
    ServerGreeting greeting_ = {};
    uint32_t workmode_ = 0;
    std::vector<uint8_t> in_;
    std::vector<uint8_t> out_;
    SessionKeys keys_;
    ControlChannel channel_;
    SessionRequest pending_;  // the request whose AcceptSession is awaited
    std::vector<AcceptedSession> accepted_;
    uint8_t last_accept_ = kOK;
    bool started_ = false;  // a StartSessions went out
    bool broken_ = false;   // the connection failed or the server closed it
    ControlFailure failure_;
};

// A non-blocking TCP socket of the server's family with its connect to
// `server` started, bound first to `source` where one is given. Invalid when
// even that failed at once, with *error set and *opened telling whether the
// socket itself was made.
unique_fd start_connect(const sockaddr_storage &server, int *error, bool *opened = nullptr,
                        const sockaddr_storage *source = nullptr);
