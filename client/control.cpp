#include "client/control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/interruptible_wait.h"
#include "client/text_stream.h"
#include "common/address.h"
#include "common/metrics.h"
#include "common/security/mode_choice.h"
#include "common/security/set_up.h"
#include "common/twamp.h"

namespace {

// With no usable mode agreed the server is expected to refuse; do not wait
// for its ServerStart for ever.
constexpr time_t kRefusalWaitSec = 5;

// Mode 2, 4 or 8: the Count is bounded before PBKDF2 runs (RFC 5357 section
// 6), then KeyID, Token and Client-IV go into the SetUpResponse and the
// client's stream starts with its Client-IV.
bool prepare_set_up(const ServerGreeting &greet, ClientSecurity *security, SetUpResponse *resp,
                    ClientFailure *failure) {
    if (security == nullptr || security->key == nullptr) {
        fail_security(failure, SecurityFailure::kCryptoFailure);
        return false;
    }
    switch (check_greeting_count(ntohl(greet.Count), security->max_count)) {
    case CountCheck::kOk:
        break;
    case CountCheck::kInvalid:
        fail_security(failure, SecurityFailure::kCountInvalid);
        return false;
    case CountCheck::kAboveMax:
        fail_security(failure, SecurityFailure::kCountAboveMax);
        return false;
    }
    const KeyEntry &key = *security->key;
    if (fill_set_up_secrets(greet, key.key_id, key.passphrase.span(), resp, &security->keys) != SetUpBuild::kOk ||
        security->chan.send.start(security->keys, std::span<const uint8_t, kAesBlock>(resp->ClientIV)) !=
            ControlCheck::kOk) {
        fail_security(failure, SecurityFailure::kCryptoFailure);
        return false;
    }
    return true;
}

// After a ServerStart with Accept 0 in mode 2, 4 or 8: the server's stream
// starts with its Server-IV; its first block is the Start-Time.
bool open_start(ServerStart *start, ClientSecurity *security, ClientFailure *failure) {
    if (security->chan.receive.start(security->keys, std::span<const uint8_t, kAesBlock>(start->ServerIV)) !=
            ControlCheck::kOk ||
        security->chan.receive.open_server_start(start) != ControlCheck::kOk) {
        fail_security(failure, SecurityFailure::kCryptoFailure);
        return false;
    }
    return true;
}

}  // namespace

ssize_t receive_whole(int socket, void *buffer, std::size_t length,
                      std::optional<std::chrono::steady_clock::time_point> deadline, std::size_t *got) {
    auto *octets = static_cast<unsigned char *>(buffer);
    std::size_t unused = 0;
    std::size_t &received = got != nullptr ? *got : unused;
    received = 0;
    while (received < length) {
        switch (wait_for(socket, POLLIN, deadline)) {
        case WaitResult::kReady:
            break;
        case WaitResult::kTimedOut:
            errno = EAGAIN;
            return -1;
        case WaitResult::kStopped:
            errno = EINTR;
            return -1;
        case WaitResult::kFailed:
            return -1;
        }
        const ssize_t n = recv(socket, octets + received, length - received, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (n < 0) {
            return n;
        }
        if (n == 0) {
            errno = 0;  // the peer closed: no error number of its own
            return 0;
        }
        received += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(received);
}

void fail_receive(ClientFailure *failure, FailedStep step, const ControlWait &wait, const char *what,
                  std::size_t got) {
    if (errno == EAGAIN) {
        fail_timeout(failure, what, wait.peer, wait.seconds, got);
        return;
    }
    const bool closed = errno == 0;
    fail(failure, step);
    failure->closed = closed;
}

ssize_t send_message(int socket, const void *buffer, std::size_t length) {
    return send(socket, buffer, length, MSG_NOSIGNAL);
}

bool connect_control(const sockaddr_storage &server, ControlConnection *conn, ClientFailure *failure) {
    conn->servfd.reset(socket(server.ss_family, SOCK_STREAM, 0));
    if (!conn->servfd.valid()) {
        fail(failure, FailedStep::kOpenControlSocket);
        return false;
    }
    conn->server = server;
    set_address_port(&conn->server, htons(kTwampControlPort));
    address_text(conn->server, conn->str_serv);
    if (conn->verbose) {
        fprintf(text_out(), "Connecting to Server %s...\n", conn->str_serv);
    }
    // Non-blocking, so that a server that never answers (a black hole drops
    // the SYN) costs the deadline and not the kernel's minutes of retries.
    const int fd = conn->servfd.get();
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&conn->server), address_length(conn->server.ss_family)) !=
        0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            fail(failure, FailedStep::kConnect);
            return false;
        }
        const ControlWait wait = conn->wait();
        switch (wait_for(fd, POLLOUT, wait.from_now())) {
        case WaitResult::kReady:
            break;
        case WaitResult::kTimedOut:
            fail_timeout(failure, "connection to", wait.peer, wait.seconds);
            return false;
        case WaitResult::kStopped:
        case WaitResult::kFailed:
            fail(failure, FailedStep::kConnect);
            return false;
        }
        int error = 0;
        socklen_t error_length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 || error != 0) {
            errno = error;
            fail(failure, FailedStep::kConnect);
            return false;
        }
    }
    fcntl(fd, F_SETFL, flags);  // blocking again: the control messages are sent whole
    return true;
}

bool control_handshake(int servfd, uint32_t authmode, uint32_t *workmode, ClientFailure *failure,
                       ClientSecurity *security, const ControlWait &wait, bool verbose) {
    ServerGreeting greet{};
    std::size_t got = 0;
    if (receive_whole(servfd, &greet, sizeof greet, wait.from_now(), &got) <= 0) {
        fail_receive(failure, FailedStep::kReceiveGreeting, wait, "ServerGreeting from", got);
        return false;
    }
    const uint32_t modes = ntohl(greet.Modes);
    if (verbose) {
        fprintf(text_out(), "Received ServerGreeting message with mode %d\n", static_cast<int>(modes));
    }
    if ((modes & kSecurityModeMask) == 0) {
        fail(failure, FailedStep::kNoUsableMode);
        return false;
    }

    // One security bit, the strongest both sides allow; the feature bits both
    // sides have (RFC 4656 section 3.1, RFC 5357 section 3.1).
    const ClientMode choice = choose_client_mode(authmode, modes, modes & authmode);
    SetUpResponse resp{};
    if (choice.status == ModeChoice::kSecureModeRefused) {
        // Mode 0: the client gives up rather than fall back (RFC 4656 section 6.7).
        send_message(servfd, &resp, sizeof resp);
        fail_security(failure, SecurityFailure::kSecureModeRefused);
        return false;
    }
    *workmode = choice.mode;
    const bool protect = control_protected(*workmode);
    if (protect && !prepare_set_up(greet, security, &resp, failure)) {
        return false;
    }
    resp.Mode = htonl(*workmode);
    if (verbose) {
        fprintf(text_out(), "Sending SetUpResponse with mode %d\n", static_cast<int>(*workmode));
    }
    if (send_message(servfd, &resp, sizeof resp) <= 0) {
        fail(failure, FailedStep::kSendSetUpResponse);
        return false;
    }

    auto start_deadline = wait.from_now();
    bool refusal_wait = false;  // the 5 s wait, shorter than the control timeout
    if (*workmode == 0) {
        fprintf(stderr, "The client and server do not support any usable Mode.\n");
        // The receive timeout bounds a blocking receive; the wait on poll
        // before it has the same bound.
        const auto refusal_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRefusalWaitSec);
        if (refusal_deadline < start_deadline) {
            start_deadline = refusal_deadline;
            refusal_wait = true;
        }
        struct timeval timeout{};
        timeout.tv_sec = kRefusalWaitSec;
        timeout.tv_usec = 0;
        if (setsockopt(servfd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
            fprintf(stderr, "[PROBLEM] Cannot set the timeout value for reception.\n");
        }
    }

    ServerStart start{};
    if (receive_whole(servfd, &start, sizeof start, start_deadline) <= 0) {
        if (refusal_wait && errno == EAGAIN) {
            fail(failure, FailedStep::kReceiveServerStart);  // the 5 s receive timeout, as it always read
        } else {
            fail_receive(failure, FailedStep::kReceiveServerStart, wait, "ServerStart from");
        }
        return false;
    }
    if (start.Accept != kOK) {
        fail_refused(failure, FailedStep::kServerStartRefused, start.Accept);
        return false;
    }
    if (protect && !open_start(&start, security, failure)) {
        return false;
    }
    if (verbose && protect) {
        fprintf(text_out(), "Control connection in %s mode\n", mode_name(*workmode));
    }
    return true;
}

void learn_local_address(ControlConnection *conn) {
    socklen_t length = sizeof conn->host;
    conn->host = sockaddr_storage{};
    getsockname(conn->servfd.get(), reinterpret_cast<sockaddr *>(&conn->host), &length);
    address_text(conn->host, conn->str_host);
    if (conn->verbose) {
        fprintf(text_out(), "Received ServerStart at Client %s\n", conn->str_host);
    }
}
