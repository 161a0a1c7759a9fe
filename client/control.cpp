#include "client/control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/address.h"
#include "common/metrics.h"
#include "common/twamp.h"

namespace {

// With no usable mode agreed the server is expected to refuse; do not wait
// for its ServerStart for ever.
constexpr time_t kRefusalWaitSec = 5;

}  // namespace

const char *get_accept_str(int code) {
    switch (static_cast<unsigned>(code)) {
    case kOK:
        return "OK.";
    case kFailure:
        return "Failure, reason unspecified.";
    case kInternalError:
        return "Internal error.";
    case kAspectNotSupported:
        return "Some aspect of the request is not supported.";
    case kPermanentResourceLimitation:
        return "Cannot perform the request due to permanent resource limitations.";
    case kTemporaryResourceLimitation:
        return "Cannot perform the request due to temporary resource limitations.";
    default:
        return "Undefined failure";
    }
}

ssize_t receive_whole(int socket, void *buffer, std::size_t length) {
    auto *octets = static_cast<unsigned char *>(buffer);
    std::size_t received = 0;
    while (received < length) {
        const ssize_t n = recv(socket, octets + received, length - received, 0);
        if (n < 0 && errno == EINTR) {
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
    if (verbose) {
        printf("Connecting to Server %s...\n", conn->str_serv);
    }
    if (connect(conn->servfd.get(), reinterpret_cast<const sockaddr *>(&conn->server),
                address_length(conn->server.ss_family)) < 0) {
        fail(failure, FailedStep::kConnect);
        return false;
    }
    return true;
}

bool control_handshake(int servfd, uint32_t authmode, uint32_t *workmode, ClientFailure *failure) {
    ServerGreeting greet;
    std::memset(&greet, 0, sizeof greet);
    if (receive_whole(servfd, &greet, sizeof greet) <= 0) {
        fail(failure, FailedStep::kReceiveGreeting);
        return false;
    }
    const uint32_t modes = ntohl(greet.Modes);
    if (verbose) {
        printf("Received ServerGreeting message with mode %d\n", static_cast<int>(modes));
    }
    if ((modes & kSecurityModeMask) == 0) {
        fail(failure, FailedStep::kNoUsableMode);
        return false;
    }

    // The agreed word keeps every bit both sides have (RFC 5357 section 3.1).
    *workmode = modes & authmode;
    SetUpResponse resp;
    std::memset(&resp, 0, sizeof resp);
    resp.Mode = htonl(*workmode);
    if (verbose) {
        printf("Sending SetUpResponse with mode %d\n", static_cast<int>(*workmode));
    }
    if (send_message(servfd, &resp, sizeof resp) <= 0) {
        fail(failure, FailedStep::kSendSetUpResponse);
        return false;
    }

    if (*workmode == 0) {
        fprintf(stderr, "The client and server do not support any usable Mode.\n");
        struct timeval timeout;
        timeout.tv_sec = kRefusalWaitSec;
        timeout.tv_usec = 0;
        if (setsockopt(servfd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
            fprintf(stderr, "[PROBLEM] Cannot set the timeout value for reception.\n");
        }
    }

    ServerStart start;
    std::memset(&start, 0, sizeof start);
    if (receive_whole(servfd, &start, sizeof start) <= 0) {
        fail(failure, FailedStep::kReceiveServerStart);
        return false;
    }
    if (start.Accept != kOK) {
        failure->step = FailedStep::kServerStartRefused;
        failure->accept = start.Accept;
        return false;
    }
    return true;
}

void learn_local_address(ControlConnection *conn) {
    socklen_t length = sizeof conn->host;
    std::memset(&conn->host, 0, sizeof conn->host);
    getsockname(conn->servfd.get(), reinterpret_cast<sockaddr *>(&conn->host), &length);
    address_text(conn->host, conn->str_host);
    if (verbose) {
        printf("Received ServerStart at Client %s\n", conn->str_host);
    }
}
