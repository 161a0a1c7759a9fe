/*
 * Plays the client's side of TWAMP-Control on a non-blocking TCP socket, as a state machine that
 * the caller feeds with epoll events. advance() finishes the connect, flushes out_ and reads into
 * in_; serve_input() then cuts whole messages from in_ and gives each to the handler of the
 * current phase, which queues the answer and moves the phase on. In a protected mode the machine
 * pauses after the greeting with kNeedSecrets, until the caller passes the result of
 * make_set_up_secrets() to secrets_ready(). After kStarted the connection is only watched for its
 * end, and stop() closes the session with StopSessions.
 */
#include "prober/control_handshake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "common/address.h"
#include "common/request_address.h"
#include "common/security/mode_choice.h"
#include "common/security/packet_auth.h"
#include "common/timestamp.h"

namespace {

constexpr uint32_t kSessionTimeoutSec = 10;
constexpr std::size_t kReadChunk = 512;

const sockaddr_in &ipv4(const sockaddr_storage &sa) { return reinterpret_cast<const sockaddr_in &>(sa); }
const sockaddr_in6 &ipv6(const sockaddr_storage &sa) { return reinterpret_cast<const sockaddr_in6 &>(sa); }

// Clears the whole record, so fields that a caller leaves unset go out as zeros and not as
// leftover stack contents.
template <typename Record>
Record zeroed() {
    Record record;
    std::memset(&record, 0, sizeof record);
    return record;
}

}  // namespace

// Works from the job alone, without the handshake object. With no passphrase it returns before any
// derivation, with the status that SetUpSecrets starts with; secrets_ready() judges that status.
SetUpSecrets make_set_up_secrets(const SetUpSecretsJob &job) {
    SetUpSecrets secrets;
    if (job.passphrase == nullptr) {
        return secrets;
    }
    secrets.status =
        fill_set_up_secrets(job.greeting, job.key_id, job.passphrase->span(), &secrets.response, &secrets.keys);
    return secrets;
}

AttemptResult attempt_result_of_errno(int error) {
    switch (error) {
    case ECONNREFUSED:
        return AttemptResult::kRefused;
    case ETIMEDOUT:
        return AttemptResult::kTimeout;
    case ECONNRESET:
    case EPIPE:
    // on_readable() passes 0 when recv() met the end of the stream, which sets no errno.
    case 0:
        return AttemptResult::kClosed;
    default:
        return AttemptResult::kUnreachable;  // EHOSTUNREACH, ENETUNREACH, EADDRNOTAVAIL, ...
    }
}

// Returns a socket whose connect may still be in progress: EINPROGRESS is the normal answer here,
// and the real outcome is read in on_connected() once the socket turns writable. On failure the
// descriptor is invalid and `error` holds the errno; on success `error` is not written.
unique_fd start_connect(const sockaddr_storage &server, int *error) {
    unique_fd socket_fd(socket(server.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_fd.valid()) {
        *error = errno;
        return socket_fd;
    }
    if (connect(socket_fd.get(), reinterpret_cast<const sockaddr *>(&server), address_length(server.ss_family)) != 0 &&
        errno != EINPROGRESS) {
        *error = errno;
        // The errno is saved before this, as closing the socket may overwrite it.
        socket_fd.reset();
    }
    return socket_fd;
}

RequestSession build_session_request(const ControlRequest &request, uint32_t workmode, const sockaddr_storage &local,
                                     const sockaddr_storage &server) {
    RequestSession req = zeroed<RequestSession>();
    req.Type = kRequestTWSession;
    req.SenderPort = htons(request.sender_port);
    req.ReceiverPort = htons(request.receiver_port);
    if (server.ss_family == AF_INET6) {
        req.IPVN = 6;
        set_request_addresses6(&req, ipv6(local).sin6_addr, ipv6(server).sin6_addr);
    } else {
        req.IPVN = 4;
        // Unless both ends are IPv4 the two address fields keep the zeros from zeroed(), so no
        // address is read from a structure of another family.
        if (server.ss_family == AF_INET && local.ss_family == AF_INET) {
            req.SenderAddress = ipv4(local).sin_addr.s_addr;
            req.ReceiverAddress = ipv4(server).sin_addr.s_addr;
        }
    }
    // The sender's header is 14 octets, 48 in modes 2 and 4 (RFC 4656 section 4.1.2).
    const TestPacketLayout layout = test_packet_layout(workmode);
    // A length below the mode's minimum is raised to it, because the unsigned subtraction below
    // would wrap round to a huge padding. With a 14-octet header and no symmetric offset, a packet
    // length of 160 asks for 146 octets of padding.
    const std::size_t length = std::max<std::size_t>(request.packet_length, layout.min_length);
    req.PaddingLength = htonl(static_cast<uint32_t>(length - layout.sender_header - layout.symmetric_offset));
    req.StartTime = get_timestamp();
    req.Timeout.integer = htonl(kSessionTimeoutSec);
    // The six DSCP bits go into the low end of the first octet, under two zero bits: DSCP 46
    // (0x2E) becomes 0x2E000000 before the byte order is changed.
    req.TypePDescriptor = htonl(static_cast<uint32_t>(request.dscp & 0x3F) << 24);
    return req;
}

ControlHandshake::ControlHandshake(unique_fd socket, const sockaddr_storage &server, ControlRequest request)
    : socket_(std::move(socket)), server_(server), request_(std::move(request)) {}

bool ControlHandshake::protect() const { return control_protected(session_.workmode); }

// While connecting, writability is what announces the result. Later EPOLLOUT is asked for only
// with output pending, since an idle socket is nearly always writable and would keep waking the
// loop. Phase kSecrets takes the default branch, so a server that hangs up during the derivation
// is still noticed.
uint32_t ControlHandshake::wanted_events() const {
    switch (phase_) {
    case Phase::kConnecting:
        return EPOLLOUT;
    case Phase::kFailed:
    case Phase::kClosed:
        return 0;
    default:
        return EPOLLIN | EPOLLRDHUP | (out_.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
    }
}

ControlHandshake::Step ControlHandshake::fail(AttemptResult result, std::string reason) {
    failure_ = result;
    reason_ = std::move(reason);
    // The phase before the failure decides the outcome: a session that was running is closed,
    // anything earlier is a failed set-up. The return reads the phase just assigned.
    phase_ = phase_ == Phase::kRunning ? Phase::kClosed : Phase::kFailed;
    return phase_ == Phase::kClosed ? Step::kClosed : Step::kFailed;
}

ControlHandshake::Step ControlHandshake::advance(uint32_t events) {
    // A finished handshake repeats its outcome and does not touch the socket again.
    if (phase_ == Phase::kFailed || phase_ == Phase::kClosed) {
        return phase_ == Phase::kClosed ? Step::kClosed : Step::kFailed;
    }
    if (phase_ == Phase::kConnecting) {
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) {
            return Step::kWait;
        }
        // Success is kWait, so the same events go on to the flush and the read below; the greeting
        // may already be there.
        const Step step = on_connected();
        if (step != Step::kWait) {
            return step;
        }
    }
    if (!out_.empty()) {
        const Step step = flush();
        if (step != Step::kWait) {
            return step;
        }
    }
    // Errors and hang-ups are also sent to the read, because recv() yields the errno or the end of
    // stream that explains them.
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0) {
        return on_readable();
    }
    return Step::kWait;
}

ControlHandshake::Step ControlHandshake::on_connected() {
    // SO_ERROR holds the result of the non-blocking connect, and 0 means connected. Writability
    // alone does not tell success from failure.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    if (error != 0) {
        return fail(attempt_result_of_errno(error), std::string("connect: ") + strerror(error));
    }
    // The local address is known once connected; build_session_request() puts it into the
    // RequestSession.
    socklen_t local_length = sizeof local_;
    getsockname(socket_.get(), reinterpret_cast<sockaddr *>(&local_), &local_length);
    phase_ = Phase::kGreeting;
    return Step::kWait;
}

void ControlHandshake::queue(const void *message, std::size_t length) {
    const auto *octets = static_cast<const uint8_t *>(message);
    out_.insert(out_.end(), octets, octets + length);
}

// kWait covers both a full send and a full socket buffer; the caller tells them apart by whether
// out_ is empty. What a partial send leaves stays at the front of out_ and goes first next time.
// MSG_NOSIGNAL turns a write to a closed connection into EPIPE, where SIGPIPE could end the
// process.
ControlHandshake::Step ControlHandshake::flush() {
    while (!out_.empty()) {
        const ssize_t sent = send(socket_.get(), out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Step::kWait;
        }
        if (sent <= 0) {
            return fail(attempt_result_of_errno(errno), std::string("send: ") + strerror(errno));
        }
        out_.erase(out_.begin(), out_.begin() + sent);
    }
    return Step::kWait;
}

ControlHandshake::Step ControlHandshake::on_readable() {
    // One readiness: read what is there, then serve the whole messages.
    bool closed = false;
    int error = 0;
    for (;;) {
        uint8_t chunk[kReadChunk];
        const ssize_t got = recv(socket_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            // Once the session runs, the server has nothing more to say.
            if (phase_ != Phase::kRunning) {
                in_.insert(in_.end(), chunk, chunk + got);
            }
            continue;
        }
        if (got == 0) {
            closed = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            closed = true;
            error = errno;
        }
        break;
    }
    // What arrived is served before the close is reported, so a server that sends a refusal and
    // hangs up is recorded with its Accept value and not as a bare disconnect. A close that comes
    // together with kStarted is left to the next call, where recv() returns 0 again.
    const Step step = serve_input();
    if (step != Step::kWait || !closed) {
        return step;
    }
    // Once running, the loss of the connection is kClosed whatever the errno; during the set-up
    // the errno picks the result.
    if (phase_ == Phase::kRunning) {
        return fail(AttemptResult::kClosed, error != 0 ? std::string("control connection: ") + strerror(error)
                                                       : std::string("the server closed the control connection"));
    }
    return fail(attempt_result_of_errno(error),
                error != 0 ? std::string("receive: ") + strerror(error)
                           : std::string("the server closed the control connection during the set-up"));
}

ControlHandshake::Step ControlHandshake::serve_input() {
    // The length the current phase waits for, and whether it is all there.
    auto take = [this](auto *record) {
        // A message is taken whole or not at all: with one octet missing, in_ stays as it is until
        // the next read completes it.
        if (in_.size() < sizeof *record) {
            return false;
        }
        std::memcpy(record, in_.data(), sizeof *record);
        in_.erase(in_.begin(), in_.begin() + sizeof *record);
        return true;
    };
    // One read may bring several messages, so the loop goes on until a message is incomplete or a
    // handler returns something other than kWait. Each handler that returns kWait has moved the
    // phase on, so the next round expects the next message.
    for (;;) {
        Step step = Step::kWait;
        switch (phase_) {
        case Phase::kGreeting: {
            ServerGreeting greeting;
            if (!take(&greeting)) {
                return Step::kWait;
            }
            step = on_greeting(greeting);
            break;
        }
        case Phase::kServerStart: {
            ServerStart start;
            if (!take(&start)) {
                return Step::kWait;
            }
            step = on_server_start(start);
            break;
        }
        case Phase::kAcceptSession: {
            AcceptSession accept;
            if (!take(&accept)) {
                return Step::kWait;
            }
            step = on_accept_session(accept);
            break;
        }
        case Phase::kStartAck: {
            StartACK ack;
            if (!take(&ack)) {
                return Step::kWait;
            }
            step = on_start_ack(ack);
            break;
        }
        default:
            // Phase kSecrets ends up here, which leaves octets that came early in in_ for the call
            // at the end of secrets_ready().
            return Step::kWait;
        }
        if (step != Step::kWait) {
            return step;
        }
        if (!out_.empty()) {
            step = flush();
            if (step != Step::kWait) {
                return step;
            }
        }
    }
}

ControlHandshake::Step ControlHandshake::on_greeting(const ServerGreeting &greeting) {
    greeting_ = greeting;
    const uint32_t modes = ntohl(greeting.Modes);
    // One security bit, the one this target asks for; no feature bits.
    const ClientMode choice = choose_client_mode(request_.mode, modes, 0);
    if (choice.status != ModeChoice::kChosen) {
        // Mode 0: the client gives up (RFC 4656 section 3.1).
        const SetUpResponse none = zeroed<SetUpResponse>();
        queue(&none, sizeof none);
        // The result is ignored, since the attempt fails either way and the lack of the mode is
        // the reason to report.
        flush();
        return fail(AttemptResult::kRefused, "the server does not offer the " +
                                                 std::string(mode_name(request_.mode)) + " mode");
    }
    session_.workmode = choice.mode;
    // Without protection no secrets are needed: the response carries the mode and zeros, and goes
    // out at once.
    if (!protect()) {
        return send_set_up(zeroed<SetUpResponse>());
    }
    // A huge Count is a denial-of-service lever (RFC 5357 section 6).
    switch (check_greeting_count(ntohl(greeting.Count), request_.max_count)) {
    case CountCheck::kOk:
        break;
    case CountCheck::kInvalid:
        return fail(AttemptResult::kAuthFailed, "the greeting's Count is not a power of two of at least 1024");
    case CountCheck::kAboveMax:
        return fail(AttemptResult::kAuthFailed, "the greeting's Count is above the largest allowed");
    }
    // The Count has passed its checks by now, so the caller never derives keys with a refused one.
    // The caller is expected to run secrets_job() through make_set_up_secrets() and come back with
    // the result.
    phase_ = Phase::kSecrets;
    return Step::kNeedSecrets;
}

SetUpSecretsJob ControlHandshake::secrets_job() const {
    SetUpSecretsJob job;
    job.greeting = greeting_;
    job.key_id = request_.key_id;
    job.passphrase = request_.passphrase;
    return job;
}

ControlHandshake::Step ControlHandshake::secrets_ready(SetUpSecrets secrets) {
    // The connection may have failed while the secrets were being made; a late result is then
    // dropped and does not revive the handshake.
    if (phase_ != Phase::kSecrets) {
        return Step::kWait;
    }
    if (secrets.status != SetUpBuild::kOk) {
        return fail(AttemptResult::kAuthFailed, secrets.status == SetUpBuild::kKeyIdTooLong
                                                    ? "the KeyID is longer than 80 octets"
                                                    : "the set-up secrets could not be made");
    }
    keys_ = secrets.keys;
    // The sending stream starts from the same ClientIV that the response carries to the server,
    // and it has to be started before the first protected message is sealed.
    if (channel_.send.start(keys_, std::span<const uint8_t, kAesBlock>(secrets.response.ClientIV)) !=
        ControlCheck::kOk) {
        return fail(AttemptResult::kAuthFailed, "the control stream could not be started");
    }
    const Step step = send_set_up(secrets.response);
    if (step != Step::kWait) {
        return step;
    }
    // The ServerStart may have come with the greeting.
    return serve_input();
}

ControlHandshake::Step ControlHandshake::send_set_up(SetUpResponse response) {
    // Filled in here for both paths, so the response names the mode chosen from the greeting, be
    // it zeroed or made with the secrets.
    response.Mode = htonl(session_.workmode);
    queue(&response, sizeof response);
    // Set before the flush: if the socket takes only part of the response, the phase is already
    // right, while a send error still lets fail() overwrite it.
    phase_ = Phase::kServerStart;
    return flush();
}

ControlHandshake::Step ControlHandshake::on_server_start(ServerStart start) {
    // Accept is read before the receiving stream is opened, so a refusal is reported as such and
    // not as a stream that failed to open.
    if (start.Accept != kOK) {
        // A server answers an unknown KeyID or a wrong Token with Accept 1
        // (RFC 4656 section 3.1).
        const bool auth = protect() && start.Accept == kFailure;
        return fail(auth ? AttemptResult::kAuthFailed : AttemptResult::kRefused,
                    "the server refused the set-up with Accept " + std::to_string(start.Accept));
    }
    // The order within the condition matters: start() takes the ServerIV from this very message,
    // and open_server_start() then needs the started stream.
    if (protect() &&
        (channel_.receive.start(keys_, std::span<const uint8_t, kAesBlock>(start.ServerIV)) != ControlCheck::kOk ||
         channel_.receive.open_server_start(&start) != ControlCheck::kOk)) {
        return fail(AttemptResult::kAuthFailed, "the server's control stream could not be opened");
    }
    RequestSession req = build_session_request(request_, session_.workmode, local_, server_);
    // seal() is called in every mode, although only secrets_ready() starts the channel, so in the
    // unauthenticated mode it has to answer kOk too. It comes before queue(), which copies the
    // octets; a later change would not reach the wire.
    if (channel_.send.seal(&req) != ControlCheck::kOk) {
        return fail(AttemptResult::kAuthFailed, "the RequestSession could not be sealed");
    }
    queue(&req, sizeof req);
    phase_ = Phase::kAcceptSession;
    return Step::kWait;
}

ControlHandshake::Step ControlHandshake::on_accept_session(AcceptSession accept) {
    // Opened before any field is used, so neither a refusal nor a port is believed until the
    // message has verified.
    if (channel_.receive.open(&accept) != ControlCheck::kOk) {
        return fail(AttemptResult::kAuthFailed, "the AcceptSession's HMAC does not verify");
    }
    if (accept.Accept != kOK) {
        return fail(AttemptResult::kRefused, "the server refused the test session with Accept " +
                                                 std::to_string(accept.Accept));
    }
    // The port the server answered with is kept, as it may differ from the receiver_port asked
    // for. server_octets is stored as received, with no change of byte order.
    session_.server_port = ntohs(accept.Port);
    std::memcpy(session_.sid.data(), accept.SID, kSidLength);
    session_.server_octets = accept.ServerOctets;
    StartSessions start = zeroed<StartSessions>();
    start.Type = kStartSessions;
    if (channel_.send.seal(&start) != ControlCheck::kOk) {
        return fail(AttemptResult::kAuthFailed, "the StartSessions could not be sealed");
    }
    queue(&start, sizeof start);
    phase_ = Phase::kStartAck;
    return Step::kWait;
}

ControlHandshake::Step ControlHandshake::on_start_ack(StartACK ack) {
    if (channel_.receive.open(&ack) != ControlCheck::kOk) {
        return fail(AttemptResult::kAuthFailed, "the StartACK's HMAC does not verify");
    }
    if (ack.Accept != kOK) {
        return fail(AttemptResult::kRefused, "the server refused StartSessions with Accept " +
                                                 std::to_string(ack.Accept));
    }
    phase_ = Phase::kRunning;
    // Anything behind the StartACK is dropped, in line with on_readable(), which discards input
    // while the session runs.
    in_.clear();
    return Step::kStarted;
}

// Makes a single attempt to send StopSessions and returns true only if the kernel took all of it;
// a full buffer or a send error gives false. The socket stays open. Outside a running session
// nothing is sent, so a second call after a stop returns false.
bool ControlHandshake::stop() {
    if (phase_ != Phase::kRunning) {
        return false;
    }
    StopSessions stop = zeroed<StopSessions>();
    stop.Type = kStopSessions;
    stop.Accept = kOK;
    stop.SessionsNo = htonl(1);
    if (channel_.send.seal(&stop) != ControlCheck::kOk) {
        return false;
    }
    queue(&stop, sizeof stop);
    flush();
    const bool whole = out_.empty();
    // Set after the flush, so it also replaces the failure and reason that a send error has just
    // recorded: a deliberate stop reads as "stopped".
    phase_ = Phase::kClosed;
    failure_ = AttemptResult::kClosed;
    reason_ = "stopped";
    return whole;
}
