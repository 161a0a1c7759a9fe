// The TWAMP-Control connection from the client's side (RFC 5357 section
// 3.1): a blocking loop on poll around the shared control-client machine,
// with a deadline for each control step, and the lines the client prints
// for the set-up.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "client/failure.h"
#include "common/address.h"
#include "common/security/key_file.h"
#include "common/sender/control_client.h"

// The deadline of each control step (--control-timeout) and the peer it
// names when it passes.
struct ControlWait {
    unsigned seconds = 10;
    const char *peer = "";  // the server's address as text
    std::chrono::steady_clock::time_point from_now() const {
        return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    }
};

struct ControlConnection {
    std::unique_ptr<ControlTrace> trace;   // the verbose set-up lines; outlives `control`
    std::unique_ptr<ControlClient> control;
    sockaddr_storage server = {};  // the server's address, port 862
    sockaddr_storage host = {};    // the local address of the connection
    char str_serv[kAddressTextLength] = {};
    char str_host[kAddressTextLength] = {};
    uint32_t workmode = 0;         // the mode agreed with the server
    unsigned control_timeout_sec = 10;   // each step's deadline
    bool verbose = false;                // -v: a trace line per step
    ControlWait wait() const { return {control_timeout_sec, str_serv}; }
    int fd() const { return control != nullptr ? control->socket() : -1; }
};

// What the client asks of the greeting: `authmode` (-a), and in modes 2, 4
// and 8 the key (null: none loaded) and the largest Count (--max-count).
ControlRequest client_control_request(uint32_t authmode, const KeyEntry *key, uint32_t max_count);

// Opens the control socket of the server's family and connects it to port
// 862 of `server` within conn->control_timeout_sec; fills control, server
// and str_serv. A signal that is not a stop signal does not end the
// connecting. False with the failure recorded.
bool connect_control(const sockaddr_storage &server, ControlRequest request, ControlConnection *conn,
                     ClientFailure *failure);

// Over a connection whose socket `socket` is connected (or connecting) to
// `server`: sets up conn->control as connect_control does, without a connect
// of its own.
void adopt_control(unique_fd socket, const sockaddr_storage &server, ControlRequest request, ControlConnection *conn);

// Reads the ServerGreeting, answers with a SetUpResponse whose mode has the
// strongest security bit that both the offer and the request allow (RFC
// 4656 section 3.1) beside the feature bits of the offer AND the request,
// and reads the ServerStart; in mode 2, 4 or 8 it checks the Count and
// derives the Token first. Each receive waits until conn->wait() passes (the
// ServerStart at most 5 s when no mode was agreed). Fills conn->workmode.
// False on a fatal failure.
bool control_handshake(ControlConnection *conn, ClientFailure *failure);

// The local address of the connection into host and str_host.
void learn_local_address(ControlConnection *conn);

// Requests one test session and reads its AcceptSession (the server's
// answer is in conn->control: accepted() or last_accept()). False on a
// fatal failure, recorded with `request`'s sender port.
bool request_session(ControlConnection *conn, const SessionRequest &request, ClientFailure *failure);

// Sends StartSessions and reads the StartACK. False with the failure
// recorded: kStartSessionsRefused with the accept code, kControlTimeout when
// no StartACK came in time, kSendStartSessions or kReceiveStartAck when the
// connection failed (kInterrupted when a stop signal ended the wait), or
// kSecurity when its HMAC does not verify.
bool start_sessions(ControlConnection *conn, ClientFailure *failure);

// Sends StopSessions for the accepted sessions; false with the failure
// recorded (kSendStopSessions) when it could not go out.
bool stop_sessions(ControlConnection *conn, ClientFailure *failure);
