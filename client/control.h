// The TWAMP-Control connection from the client's side (RFC 5357 section 3.1):
// connect, ServerGreeting, SetUpResponse, ServerStart.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "client/client_security.h"
#include "client/failure.h"
#include "common/address.h"
#include "common/unique_fd.h"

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
    unique_fd servfd;
    sockaddr_storage server = {};  // the server's address, port 862
    sockaddr_storage host = {};    // the local address of the connection
    char str_serv[kAddressTextLength] = {};
    char str_host[kAddressTextLength] = {};
    uint32_t workmode = 0;         // the mode agreed with the server
    ClientSecurity *security = nullptr;  // modes 2, 4, 8 (owned by the run); null: mode 1 only
    unsigned control_timeout_sec = 10;   // each step's deadline
    bool verbose = false;                // -v: a trace line per step
    ControlWait wait() const { return {control_timeout_sec, str_serv}; }
};

// Reads exactly `length` octets, however TCP splits them, waiting on poll
// until `deadline` (none: no limit). Returns `length`, 0 when the peer closed
// first (errno 0), or negative: a failed receive, EAGAIN when the deadline
// passed, EINTR when a stop signal arrived. *got (when given) holds the
// octets received in every case.
ssize_t receive_whole(int socket, void *buffer, std::size_t length,
                      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                      std::size_t *got = nullptr);

// A failed receive_whole of control message `what` ("ServerStart from"): the deadline passed
// (fail_timeout), the peer closed (`step` with the closed reason), a stop
// signal (kInterrupted), or an error (`step` with its errno).
void fail_receive(ClientFailure *failure, FailedStep step, const ControlWait &wait, const char *what,
                  std::size_t got = 0);

// One send that cannot raise SIGPIPE; returns what send returned.
ssize_t send_message(int socket, const void *buffer, std::size_t length);

// Opens the control socket of the server's family and connects it to port
// 862 of `server` within conn->control_timeout_sec (a non-blocking connect
// and a wait); fills servfd, server and str_serv. A signal that is not a
// stop signal does not end the connecting.
bool connect_control(const sockaddr_storage &server, ControlConnection *conn, ClientFailure *failure);

// Reads the ServerGreeting, answers with a SetUpResponse whose mode has the
// strongest security bit that both the offer and `authmode` allow (RFC 4656
// section 3.1) beside the feature bits of the offer AND `authmode`, and reads
// the ServerStart. In mode 2, 4 or 8 (`security` needed) it also checks the
// Count, sends KeyID, Token and Client-IV and starts both directions of the
// protected stream. Each receive waits until `wait` passes (the ServerStart
// at most 5 s when no mode was agreed). `verbose`: a trace line per step.
// False on a fatal failure.
bool control_handshake(int servfd, uint32_t authmode, uint32_t *workmode, ClientFailure *failure,
                       ClientSecurity *security = nullptr, const ControlWait &wait = {}, bool verbose = false);

// The local address of the connection into host and str_host.
void learn_local_address(ControlConnection *conn);
