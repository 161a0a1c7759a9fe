#include "client/control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "client/interruptible_wait.h"
#include "client/text_stream.h"
#include "common/security/mode_choice.h"
#include "common/twamp.h"

namespace {

using Clock = std::chrono::steady_clock;
using Step = ControlClient::Step;

// With no usable mode agreed the server is expected to refuse; do not wait
// for its ServerStart for ever.
constexpr time_t kRefusalWaitSec = 5;

// poll and epoll name the same readiness with the same bits on Linux, so the
// machine's wishes and the poll results pass between them unchanged.
static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLERR == EPOLLERR && POLLHUP == EPOLLHUP &&
              POLLRDHUP == EPOLLRDHUP);

// The verbose lines of the set-up (printed before the machine acts).
class VerboseTrace : public ControlTrace {
public:
    explicit VerboseTrace(bool verbose) : verbose_(verbose) {}
    void greeting_received(uint32_t modes) override {
        if (verbose_) {
            fprintf(text_out(), "Received ServerGreeting message with mode %d\n", static_cast<int>(modes));
        }
    }
    void set_up_sending(uint32_t mode) override {
        if (verbose_) {
            fprintf(text_out(), "Sending SetUpResponse with mode %d\n", static_cast<int>(mode));
        }
    }

private:
    bool verbose_;
};

// "127.0.0.1:862", "[2001:db8::1]:862".
std::string endpoint_of(const sockaddr_storage &address) {
    char text[kAddressTextLength];
    address_text(address, text);
    return endpoint_text(text, ntohs(address_port(address)));
}

// The failure line's step for a connection that failed or ended while the
// machine sent or waited for `step`.
FailedStep connection_step(ControlStep step) {
    switch (step) {
    case ControlStep::kConnect:
        return FailedStep::kConnect;
    case ControlStep::kGreeting:
        return FailedStep::kReceiveGreeting;
    case ControlStep::kSetUpResponse:
        return FailedStep::kSendSetUpResponse;
    case ControlStep::kServerStart:
        return FailedStep::kReceiveServerStart;
    case ControlStep::kRequestSession:
        return FailedStep::kSendRequestSession;
    case ControlStep::kAcceptSession:
        return FailedStep::kReceiveAcceptSession;
    case ControlStep::kStartSessions:
        return FailedStep::kSendStartSessions;
    case ControlStep::kStartAck:
        return FailedStep::kReceiveStartAck;
    case ControlStep::kRunning:
        return FailedStep::kControlClosed;
    case ControlStep::kStopSessions:
        return FailedStep::kSendStopSessions;
    }
    return FailedStep::kControlClosed;
}

// What did not come in time, as the timeout line names it.
const char *awaited_text(ControlStep step) {
    switch (step) {
    case ControlStep::kConnect:
        return "connection to";
    case ControlStep::kGreeting:
        return "ServerGreeting from";
    case ControlStep::kServerStart:
        return "ServerStart from";
    case ControlStep::kAcceptSession:
        return "Accept-Session from";
    default:
        return "Start-ACK from";
    }
}

// Records the machine's failure as the client's failure line.
void record_failure(const ControlConnection &conn, ClientFailure *failure) {
    const ControlClient &control = *conn.control;
    const ControlFailure &why = control.failure();
    switch (why.fault) {
    case ControlFault::kNone:
        return;
    case ControlFault::kSystemError:
    case ControlFault::kClosed:
        errno = why.fault == ControlFault::kClosed ? 0 : why.error;
        fail(failure, connection_step(why.step));
        failure->closed = why.fault == ControlFault::kClosed;
        if (why.step == ControlStep::kConnect) {
            failure->endpoint = endpoint_of(conn.server);
        }
        return;
    case ControlFault::kNoModeOffered:
        failure->step = FailedStep::kNoModeOffered;
        return;
    case ControlFault::kNoSecurityMode:
        failure->step = FailedStep::kNoUsableMode;
        return;
    case ControlFault::kNotTwamp:
        failure->step = FailedStep::kNotTwamp;
        failure->endpoint = endpoint_of(conn.server);
        failure->octets = why.octets;
        failure->opening = why.opening;
        return;
    case ControlFault::kNoCommonMode:
        fail_security(failure, SecurityFailure::kNoCommonMode);
        return;
    case ControlFault::kSecurity:
        fail_security(failure, why.security);
        return;
    case ControlFault::kRefused:
        fail_refused(failure,
                     why.step == ControlStep::kStartAck ? FailedStep::kStartSessionsRefused
                                                        : FailedStep::kServerStartRefused,
                     why.accept);
        failure->after_token = why.after_token;
        return;
    }
}

// The 5-s wait for the ServerStart after a SetUpResponse with Mode 0.
bool refusal_wait(const ControlClient &control) {
    return control.step() == ControlStep::kServerStart && control.workmode() == 0;
}

// When a step's wait ends; `refusal`: the 5-s wait for a refusal ends it
// before the control timeout does.
struct StepDeadline {
    Clock::time_point at;
    bool refusal = false;
};

// Entering a step: its deadline, and the lines that go with it.
StepDeadline enter_step(const ControlConnection &conn) {
    const ControlClient &control = *conn.control;
    const Clock::time_point deadline = conn.wait().from_now();
    if (!refusal_wait(control)) {
        return {deadline};
    }
    fprintf(stderr, "The client and server do not support any usable Mode.\n");
    // The receive timeout this wait always had (its [PROBLEM] line when
    // refused); the wait on poll has the same bound.
    struct timeval timeout{};
    timeout.tv_sec = kRefusalWaitSec;
    timeout.tv_usec = 0;
    if (setsockopt(control.socket(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        fprintf(stderr, "[PROBLEM] Cannot set the timeout value for reception.\n");
    }
    const Clock::time_point refusal = Clock::now() + std::chrono::seconds(kRefusalWaitSec);
    return refusal < deadline ? StepDeadline{refusal, true} : StepDeadline{deadline};
}

// A wait that ended without the machine's answer: the deadline passed, a
// stop signal came, or poll failed.
void record_wait_end(const ControlConnection &conn, WaitResult result, const StepDeadline &deadline,
                     ClientFailure *failure) {
    const ControlClient &control = *conn.control;
    const ControlWait wait = conn.wait();
    switch (result) {
    case WaitResult::kReady:
        return;
    case WaitResult::kStopped:
        fail(failure, FailedStep::kInterrupted);
        return;
    case WaitResult::kFailed:
        fail(failure, connection_step(control.step()));
        return;
    case WaitResult::kTimedOut:
        break;
    }
    if (deadline.refusal) {
        errno = EAGAIN;  // the 5-s receive timeout, as it always read
        fail(failure, FailedStep::kReceiveServerStart);
        return;
    }
    if (control.step() == ControlStep::kStopSessions) {
        errno = ETIMEDOUT;
        fail(failure, FailedStep::kSendStopSessions);
        return;
    }
    fail_timeout(failure, awaited_text(control.step()), wait.peer, wait.seconds,
                 control.step() == ControlStep::kGreeting ? control.buffered() : 0);
}

// Waits and advances until the machine has a step for us; with
// `until_connected`, also returns kWait once the connect is done. Each
// control step has its own deadline, from the moment it is entered.
Step drive(ControlConnection *conn, ClientFailure *failure, bool until_connected = false) {
    ControlClient &control = *conn->control;
    ControlStep current = control.step();
    StepDeadline deadline = enter_step(*conn);
    for (;;) {
        pollfd fd = {control.socket(), static_cast<short>(control.wanted_events()), 0};
        const WaitResult result = wait_for_any(&fd, 1, deadline.at);
        if (result != WaitResult::kReady) {
            record_wait_end(*conn, result, deadline, failure);
            return Step::kFailed;
        }
        const Step step = control.advance(static_cast<uint16_t>(fd.revents));
        if (step == Step::kFailed || step == Step::kClosed) {
            if (control.phase() == ControlClient::Phase::kFailed) {
                record_failure(*conn, failure);
                return Step::kFailed;
            }
            return step;
        }
        if (step != Step::kWait) {
            return step;
        }
        if (until_connected && control.phase() != ControlClient::Phase::kConnecting) {
            return Step::kWait;
        }
        if (control.step() != current) {
            current = control.step();
            deadline = enter_step(*conn);
        }
    }
}

// A step the machine returned at once, or driven on until it has one.
Step go_on(ControlConnection *conn, Step step, ClientFailure *failure) {
    if (step == Step::kWait) {
        return drive(conn, failure);
    }
    if (step == Step::kFailed) {
        record_failure(*conn, failure);
    }
    return step;
}

}  // namespace

ControlRequest client_control_request(uint32_t authmode, const KeyEntry *key, uint32_t max_count) {
    ControlRequest request;
    request.authmode = authmode;
    // The client reads the server's answer to a Mode 0 SetUpResponse and
    // reports its refusal, rather than closing at once.
    request.await_refusal = true;
    request.max_count = max_count;
    if (key != nullptr) {
        request.key_id = key->key_id;
        request.passphrase = std::make_shared<const SecretBuffer>(key->passphrase.span());
    }
    return request;
}

void adopt_control(unique_fd socket, const sockaddr_storage &server, ControlRequest request,
                   ControlConnection *conn) {
    conn->trace = std::make_unique<VerboseTrace>(conn->verbose);
    conn->control = std::make_unique<ControlClient>(std::move(socket), server, std::move(request), conn->trace.get());
}

bool connect_control(const sockaddr_storage &server, ControlRequest request, ControlConnection *conn,
                     ClientFailure *failure) {
    conn->server = server;
    set_address_port(&conn->server, htons(kTwampControlPort));
    address_text(conn->server, conn->str_serv);
    if (conn->verbose) {
        fprintf(text_out(), "Connecting to Server %s...\n", conn->str_serv);
    }
    // Non-blocking, so that a server that never answers (a black hole drops
    // the SYN) costs the deadline and not the kernel's minutes of retries.
    int error = 0;
    bool opened = false;
    unique_fd socket = start_connect(conn->server, &error, &opened);
    if (!socket.valid()) {
        errno = error;
        fail(failure, opened ? FailedStep::kConnect : FailedStep::kOpenControlSocket);
        failure->endpoint = endpoint_of(conn->server);
        return false;
    }
    adopt_control(std::move(socket), conn->server, std::move(request), conn);
    return drive(conn, failure, true) == Step::kWait;
}

bool control_handshake(ControlConnection *conn, ClientFailure *failure) {
    ControlClient &control = *conn->control;
    Step step = drive(conn, failure);
    if (step == Step::kNeedSecrets) {
        // PBKDF2 inline: the client has nothing else to do meanwhile.
        step = go_on(conn, control.secrets_ready(make_set_up_secrets(control.secrets_job())), failure);
    }
    if (step != Step::kNeedSession) {
        return false;
    }
    conn->workmode = control.workmode();
    if (conn->verbose && control_protected(conn->workmode)) {
        fprintf(text_out(), "Control connection in %s mode\n", mode_name(conn->workmode));
    }
    return true;
}

void learn_local_address(ControlConnection *conn) {
    conn->host = conn->control->local();
    address_text(conn->host, conn->str_host);
    if (conn->verbose) {
        fprintf(text_out(), "Received ServerStart at Client %s\n", conn->str_host);
    }
}

bool request_session(ControlConnection *conn, const SessionRequest &request, ClientFailure *failure) {
    if (go_on(conn, conn->control->request_session(request), failure) == Step::kNeedSession) {
        return true;
    }
    failure->test_port = request.sender_port;
    return false;
}

bool start_sessions(ControlConnection *conn, ClientFailure *failure) {
    return go_on(conn, conn->control->start_sessions(), failure) == Step::kStarted;
}

bool stop_sessions(ControlConnection *conn, ClientFailure *failure) {
    return go_on(conn, conn->control->stop(), failure) == Step::kClosed;
}
