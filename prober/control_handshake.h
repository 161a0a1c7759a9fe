// The TWAMP-Control client of one target as a non-blocking state machine
// driven by the event loop (RFC 5357 sections 3.1 to 3.8, RFC 4656 section 3
// for modes 2 and 4, RFC 5618 for mode 8): connect, ServerGreeting,
// SetUpResponse, ServerStart, one RequestSession and its AcceptSession,
// StartSessions and its StartACK. The session then runs until the server
// closes or we send StopSessions. The machine owns the control socket and
// never blocks: each readiness appends what arrived, and a message is acted
// on only when it is whole. Key derivation (PBKDF2) is handed out as a job
// for another thread.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/security/control_stream.h"
#include "common/security/secret.h"
#include "common/security/set_up.h"
#include "common/security/test_session_keys.h"
#include "common/security/token.h"
#include "common/twamp.h"
#include "common/unique_fd.h"
#include "prober/target_observer.h"

// What one target asks of its server.
struct ControlRequest {
    uint32_t mode = kModeUnauthenticated;  // the one security mode wanted (1, 2, 4 or 8)
    std::string key_id;                    // modes 2, 4 and 8
    std::shared_ptr<const SecretBuffer> passphrase;
    uint32_t max_count = kDefaultMaxCount;  // the largest greeting Count we run PBKDF2 for
    uint16_t sender_port = 0;    // local port of the test socket, host order
    uint16_t receiver_port = 0;  // the server test port asked for (0: its choice)
    uint16_t packet_length = 0;  // octets of each test packet, header included
    uint8_t dscp = 0;
};

// The set-up secrets of modes 2, 4 and 8, made off the loop thread: KeyID,
// Token (PBKDF2 under the greeting's Salt and Count) and Client-IV, and the
// session keys the Token carries.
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

// What the session the server accepted looks like.
struct AcceptedSession {
    uint32_t workmode = 0;         // the agreed mode word
    uint16_t server_port = 0;      // the reflector's test port, host order
    std::array<uint8_t, kSidLength> sid = {};
    uint16_t server_octets = 0;    // network order, as received
};

class ControlHandshake {
public:
    enum class Phase {
        kConnecting,
        kGreeting,
        kSecrets,       // waiting for the set-up secrets job
        kServerStart,
        kAcceptSession,
        kStartAck,
        kRunning,
        kFailed,
        kClosed,        // the running session's connection ended
    };
    // What the caller does next.
    enum class Step {
        kWait,          // wait for wanted_events()
        kNeedSecrets,   // run secrets_job() off the loop, then secrets_ready()
        kStarted,       // the StartACK came: the test session runs
        kFailed,        // the attempt failed: failure() says how
        kClosed,        // the running session's connection was closed or reset
    };

    // `socket`: a non-blocking stream socket whose connect to the server is
    // under way or done; `server` the address it connects to.
    ControlHandshake(unique_fd socket, const sockaddr_storage &server, ControlRequest request);

    // Acts on the events epoll reported for the socket.
    Step advance(uint32_t events);
    // EPOLLIN and/or EPOLLOUT: what the socket is to be waited for now.
    uint32_t wanted_events() const;

    SetUpSecretsJob secrets_job() const;
    Step secrets_ready(SetUpSecrets secrets);

    // kRunning: sends a StopSessions for the one session (sealed in modes 2,
    // 4 and 8) without waiting; false when it could not go out whole.
    bool stop();

    Phase phase() const { return phase_; }
    AttemptResult failure() const { return failure_; }
    // One line on what failed, for the log.
    const std::string &failure_reason() const { return reason_; }
    const AcceptedSession &session() const { return session_; }
    // Modes 2, 4 and 8: the keys of the control connection, for the test
    // session's keys (RFC 4656 section 4.1.2).
    const SessionKeys &session_keys() const { return keys_; }
    int socket() const { return socket_.get(); }

private:
    Step on_connected();
    Step on_readable();
    Step flush();
    Step serve_input();
    Step on_greeting(const ServerGreeting &greeting);
    Step send_set_up(SetUpResponse response);
    Step on_server_start(ServerStart start);
    Step on_accept_session(AcceptSession accept);
    Step on_start_ack(StartACK ack);
    void queue(const void *message, std::size_t length);
    Step fail(AttemptResult result, std::string reason);
    bool protect() const;

    unique_fd socket_;
    sockaddr_storage server_;
    sockaddr_storage local_ = {};
    ControlRequest request_;
    Phase phase_ = Phase::kConnecting;
    ServerGreeting greeting_ = {};
    std::vector<uint8_t> in_;
    std::vector<uint8_t> out_;
    SessionKeys keys_;
    ControlChannel channel_;
    AcceptedSession session_;
    AttemptResult failure_ = AttemptResult::kOk;
    std::string reason_;
};

// The attempt result of a failed connect or receive with `error` (errno).
AttemptResult attempt_result_of_errno(int error);

// A non-blocking TCP socket of the server's family with its connect to
// `server` started. Invalid, with *error set, when even that failed at once.
unique_fd start_connect(const sockaddr_storage &server, int *error, const sockaddr_storage *source = nullptr);

// The RequestSession for the request under `workmode`: IPVN and addresses
// from the control connection's two ends (RFC 5357 section 3.5), the padding
// that makes packets of the requested length, the DSCP in the Type-P
// Descriptor, a Timeout of 10 s.
RequestSession build_session_request(const ControlRequest &request, uint32_t workmode, const sockaddr_storage &local,
                                     const sockaddr_storage &server);
