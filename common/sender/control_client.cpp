/*
 * Runs a TWAMP-Control connection from the client's side, one readiness event at a time. An event
 * enters through advance, which completes the connect, sends what is left in out_, then reads into
 * in_; serve_input cuts whole records from in_, and phase_ decides which handler gets each one.
 * Handlers move phase_ on and append replies to out_. Inside the machine Step::kWait also means
 * "nothing for the caller yet, carry on", so a chain of calls stops at the first other value. The
 * caller answers kNeedSecrets and kNeedSession by calling back in, and calls made in the wrong
 * phase send nothing.
 */
#include "common/sender/control_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "common/address.h"
#include "common/security/mode_choice.h"

namespace {

constexpr std::size_t kReadChunk = 512;
// The longest first line of a peer that is no TWAMP server that is quoted.
constexpr std::size_t kOpeningLength = 64;

// Records are sent as raw memory, sizeof octets at a time, so memset clears padding and reserved
// fields too and no stray stack contents reach the peer.
template <typename Record>
Record zeroed() {
    Record record;
    std::memset(&record, 0, sizeof record);
    return record;
}

// The first line of `octets` when it is printable text, else "".
std::string opening_line(const std::vector<uint8_t> &octets) {
    // Stops at the first CR or LF, or after 64 characters, so "HTTP/1.0 400\r\n" gives "HTTP/1.0
    // 400". One unprintable octet before that point discards the whole text, while octets after it
    // are not looked at.
    std::string line;
    for (const uint8_t octet : octets) {
        if (octet == '\r' || octet == '\n' || line.size() == kOpeningLength) {
            break;
        }
        if (octet < 0x20 || octet > 0x7E) {
            return "";
        }
        line.push_back(static_cast<char>(octet));
    }
    return line;
}

}  // namespace

SetUpSecrets make_set_up_secrets(const SetUpSecretsJob &job) {
    SetUpSecrets secrets;
    // Without a passphrase the status keeps its default, kCryptoFailure, and secrets_ready turns
    // that into a failed attempt.
    if (job.passphrase == nullptr) {
        return secrets;
    }
    secrets.status =
        fill_set_up_secrets(job.greeting, job.key_id, job.passphrase->span(), &secrets.response, &secrets.keys);
    return secrets;
}

// Only starts the connect: on a non-blocking socket EINPROGRESS is the normal answer, and
// on_connected reads the real outcome later. *error is written only when the returned descriptor
// is invalid.
unique_fd start_connect(const sockaddr_storage &server, int *error, bool *opened, const sockaddr_storage *source) {
    unique_fd socket_fd(socket(server.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (opened != nullptr) {
        *opened = socket_fd.valid();
    }
    if (!socket_fd.valid()) {
        *error = errno;
        return socket_fd;
    }
    if (source != nullptr &&
        bind(socket_fd.get(), reinterpret_cast<const sockaddr *>(source), address_length(source->ss_family)) != 0) {
        *error = errno;
        // errno was saved first because closing a descriptor can change it.
        socket_fd.reset();
        return socket_fd;
    }
    if (connect(socket_fd.get(), reinterpret_cast<const sockaddr *>(&server), address_length(server.ss_family)) != 0 &&
        errno != EINPROGRESS) {
        *error = errno;
        socket_fd.reset();
    }
    return socket_fd;
}

// The machine starts in kConnecting even if the connect is already done; the first writable event
// then takes it on to the greeting.
ControlClient::ControlClient(unique_fd socket, const sockaddr_storage &server, ControlRequest request,
                             ControlTrace *trace)
    : socket_(std::move(socket)), server_(server), request_(std::move(request)), trace_(trace) {}

bool ControlClient::protect() const { return control_protected(workmode_); }

ControlStep ControlClient::step() const {
    switch (phase_) {
    case Phase::kConnecting:
        return ControlStep::kConnect;
    case Phase::kGreeting:
        return ControlStep::kGreeting;
    case Phase::kSecrets:
        return ControlStep::kSetUpResponse;
    case Phase::kServerStart:
        return ControlStep::kServerStart;
    case Phase::kIdle:
        return ControlStep::kRequestSession;
    case Phase::kAcceptSession:
        return ControlStep::kAcceptSession;
    case Phase::kStartAck:
        return ControlStep::kStartAck;
    case Phase::kRunning:
        return ControlStep::kRunning;
    case Phase::kStopping:
        return ControlStep::kStopSessions;
    case Phase::kFailed:
    case Phase::kClosed:
        break;
    }
    // After a failure the phase no longer tells which message was involved, so the step recorded
    // by fail() is given instead.
    return failure_.step;
}

uint32_t ControlClient::wanted_events() const {
    const uint32_t out = out_.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT);
    switch (phase_) {
    case Phase::kConnecting:
        // A socket reports writable when its connect has ended, whether it succeeded or failed.
        return EPOLLOUT;
    case Phase::kFailed:
    case Phase::kClosed:
        return 0;
    case Phase::kStopping:
        // Input no longer matters here; only the rest of the StopSessions has to leave.
        return out;
    default:
        return EPOLLIN | EPOLLRDHUP | out;
    }
}

ControlClient::Step ControlClient::fail(ControlFault fault, ControlStep step, int error) {
    failure_.fault = fault;
    failure_.step = step;
    failure_.error = error;
    // Only these two faults mean the connection itself is gone. After a refusal or a security
    // failure broken_ stays false, so stop() can still send a StopSessions if StartSessions went
    // out.
    if (fault == ControlFault::kSystemError || fault == ControlFault::kClosed) {
        broken_ = true;
    }
    // Taken before phase_ is overwritten: losing the connection of running sessions ends in
    // kClosed, a failure in any other phase in kFailed.
    const bool running = phase_ == Phase::kRunning;
    phase_ = running ? Phase::kClosed : Phase::kFailed;
    return running ? Step::kClosed : Step::kFailed;
}

ControlClient::Step ControlClient::fail_security(SecurityFailure security, const char *detail) {
    failure_.security = security;
    failure_.detail = detail;
    // step() is evaluated before fail() changes phase_, so it still names the message being
    // handled.
    return fail(ControlFault::kSecurity, step());
}

ControlClient::Step ControlClient::fail_refused(uint8_t accept) {
    failure_.accept = accept;
    return fail(ControlFault::kRefused, step());
}

ControlClient::Step ControlClient::advance(uint32_t events) {
    if (phase_ == Phase::kFailed || phase_ == Phase::kClosed) {
        return phase_ == Phase::kClosed ? Step::kClosed : Step::kFailed;
    }
    if (phase_ == Phase::kConnecting) {
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) {
            return Step::kWait;
        }
        // On success this returns kWait with the phase at kGreeting, and the same call goes on to
        // any input that came with the event.
        const Step step = on_connected();
        if (step != Step::kWait) {
            return step;
        }
    }
    if (!out_.empty()) {
        // kWait covers both a drained out_ and a full socket buffer, so code that must know the
        // difference looks at out_ afterwards, as the kStopping branch does.
        const Step step = flush();
        if (step != Step::kWait) {
            return step;
        }
    }
    if (phase_ == Phase::kStopping) {
        if (!out_.empty()) {
            return Step::kWait;
        }
        phase_ = Phase::kClosed;
        return Step::kClosed;
    }
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0) {
        return on_readable();
    }
    return Step::kWait;
}

ControlClient::Step ControlClient::on_connected() {
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the result of the asynchronous connect; 0 means connected. If getsockopt
    // itself fails, its errno is treated as the connect error.
    if (getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    if (error != 0) {
        return fail(ControlFault::kSystemError, ControlStep::kConnect, error);
    }
    socklen_t local_length = sizeof local_;
    // The local address is fixed only once connected, and request_session passes it to
    // build_request_session.
    getsockname(socket_.get(), reinterpret_cast<sockaddr *>(&local_), &local_length);
    phase_ = Phase::kGreeting;
    return Step::kWait;
}

// Appends behind whatever is still unsent, so messages keep their order. sending_ holds one step
// for the whole buffer: a send failure is reported against the message queued last.
void ControlClient::queue(const void *message, std::size_t length, ControlStep step) {
    const auto *octets = static_cast<const uint8_t *>(message);
    out_.insert(out_.end(), octets, octets + length);
    sending_ = step;
}

template <typename Message>
std::optional<ControlClient::Step> ControlClient::seal_and_queue(Message *message, ControlStep step,
                                                                 const char *detail) {
    // Sealing changes the message in place and comes before queueing, so a message that fails to
    // seal leaves nothing in out_. An empty result means queued, not sent: the caller still has to
    // flush.
    if (channel_.send.seal(message) != ControlCheck::kOk) {
        return fail_security(SecurityFailure::kCryptoFailure, detail);
    }
    queue(message, sizeof *message, step);
    return std::nullopt;
}

ControlClient::Step ControlClient::flush() {
    while (!out_.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the process.
        const ssize_t sent = send(socket_.get(), out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Step::kWait;
        }
        if (sent <= 0) {
            return fail(ControlFault::kSystemError, sending_, errno);
        }
        // A stream socket may take only part: if 112 octets are queued and 40 are taken, the other
        // 72 stay at the front for the next round or the next writable event.
        out_.erase(out_.begin(), out_.begin() + sent);
    }
    return Step::kWait;
}

ControlClient::Step ControlClient::flush_then_serve() {
    const Step step = flush();
    return step != Step::kWait ? step : serve_input();
}

ControlClient::Step ControlClient::on_readable() {
    // One readiness: read what is there, then serve the whole messages.
    bool closed = false;
    int error = 0;
    // Reads until the socket is empty or ended, so a burst larger than one chunk is collected
    // before anything is served.
    for (;;) {
        uint8_t chunk[kReadChunk];
        const ssize_t got = recv(socket_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            // Once the sessions run, the server has nothing more to say.
            if (phase_ != Phase::kRunning && phase_ != Phase::kStopping) {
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
    const Step step = serve_input();
    // Data and the end of the stream can arrive together. An AcceptSession followed by a close
    // first yields kNeedSession, and the close is reported only when no complete message gave the
    // caller something to do.
    if (step != Step::kWait || !closed) {
        // A step for the caller first; the end is still there at the next read.
        return step;
    }
    // The local variable hides the method, hence this->step(). With phase kRunning, fail() turns
    // either fault into kClosed.
    return error != 0 ? fail(ControlFault::kSystemError, this->step(), error) : fail(ControlFault::kClosed, this->step());
}

bool ControlClient::not_a_greeting() const {
    // No mode is defined above bit 8 (DSCP-ECN, RFC 7750): a greeting whose
    // Modes has any of its upper 16 bits set is another protocol talking,
    // such as an HTTP reply or an SSH banner, whose text lands there.
    return in_.size() >= offsetof(ServerGreeting, Modes) + 2 &&
           (in_[offsetof(ServerGreeting, Modes)] | in_[offsetof(ServerGreeting, Modes) + 1]) != 0;
}

template <typename Record, typename Handler>
bool ControlClient::serve_one(Handler handler, Step *step) {
    Record record;
    if (in_.size() < sizeof record) {
        return false;
    }
    // Copied out because in_ gives no alignment guarantee for a record. The octets are removed
    // before the handler runs, so what remains belongs to the next message.
    std::memcpy(&record, in_.data(), sizeof record);
    in_.erase(in_.begin(), in_.begin() + sizeof record);
    *step = (this->*handler)(record);
    return true;
}

ControlClient::Step ControlClient::serve_input() {
    for (;;) {
        // The record the current phase waits for, when it is all there.
        Step step = Step::kWait;
        bool served = false;
        switch (phase_) {
        case Phase::kGreeting:
            // Checked before the size test in serve_one, so a short foreign banner is recognised
            // instead of being waited on.
            if (not_a_greeting()) {
                failure_.octets = in_.size();
                failure_.opening = opening_line(in_);
                return fail(ControlFault::kNotTwamp, ControlStep::kGreeting);
            }
            served = serve_one<ServerGreeting>(&ControlClient::on_greeting, &step);
            break;
        case Phase::kServerStart:
            served = serve_one<ServerStart>(&ControlClient::on_server_start, &step);
            break;
        case Phase::kAcceptSession:
            served = serve_one<AcceptSession>(&ControlClient::on_accept_session, &step);
            break;
        case Phase::kStartAck:
            served = serve_one<StartACK>(&ControlClient::on_start_ack, &step);
            break;
        // In kSecrets and kIdle the input stays in in_ until the caller's next call moves the
        // phase on.
        default:
            break;
        }
        // The loop goes on only after a served record that needs no caller. After an
        // unauthenticated greeting, for example, a ServerStart already in in_ is served in the
        // same call.
        if (!served || step != Step::kWait) {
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

ControlClient::Step ControlClient::on_greeting(const ServerGreeting &greeting) {
    // Kept because secrets_job() hands it out after this handler has returned.
    greeting_ = greeting;
    const uint32_t modes = ntohl(greeting.Modes);
    if (trace_ != nullptr) {
        trace_->greeting_received(modes);
    }
    // One security bit, the strongest both sides allow; the feature bits both
    // sides have (RFC 4656 section 3.1, RFC 5357 section 3.1).
    const ClientMode choice = choose_client_mode(request_.authmode, modes, modes & request_.authmode);
    switch (choice.status) {
    case ModeChoice::kNoneOffered:
        // Nothing to answer: the server does not want this connection.
        return fail(modes == 0 ? ControlFault::kNoModeOffered : ControlFault::kNoSecurityMode, ControlStep::kGreeting);
    case ModeChoice::kSecureModeRefused: {
        // Mode 0: the client gives up rather than fall back (RFC 4656 section 6.7).
        const SetUpResponse none = zeroed<SetUpResponse>();
        queue(&none, sizeof none, ControlStep::kSetUpResponse);
        // The result is not used: the failure set next replaces any send error, so the caller
        // learns why the client gave up. Octets that do not leave now are never retried, as
        // advance() does nothing in kFailed.
        flush();
        return fail_security(SecurityFailure::kSecureModeRefused, "the server offers none of the secure modes asked for");
    }
    case ModeChoice::kNoCommonMode:
        if (!request_.await_refusal) {
            // Mode 0: the client gives up (RFC 4656 section 3.1).
            const SetUpResponse none = zeroed<SetUpResponse>();
            queue(&none, sizeof none, ControlStep::kSetUpResponse);
            flush();
            failure_.offered = modes;
            return fail(ControlFault::kNoCommonMode, ControlStep::kGreeting);
        }
        // Goes on to kServerStart without a security mode, so that the server's own refusal code
        // can be read.
        workmode_ = choice.mode;
        return send_set_up(zeroed<SetUpResponse>());
    case ModeChoice::kChosen:
        break;
    }
    workmode_ = choice.mode;
    if (!protect()) {
        return send_set_up(zeroed<SetUpResponse>());
    }
    // A huge Count is a denial-of-service lever (RFC 5357 section 6).
    switch (check_greeting_count(ntohl(greeting.Count), request_.max_count)) {
    case CountCheck::kOk:
        break;
    case CountCheck::kInvalid:
        return fail_security(SecurityFailure::kCountInvalid,
                             "the greeting's Count is not a power of two of at least 1024");
    case CountCheck::kAboveMax:
        return fail_security(SecurityFailure::kCountAboveMax, "the greeting's Count is above the largest allowed");
    }
    phase_ = Phase::kSecrets;
    return Step::kNeedSecrets;
}

// The job holds its own copies and a share of the passphrase, so it can run on another thread
// without reaching back into this object.
SetUpSecretsJob ControlClient::secrets_job() const {
    SetUpSecretsJob job;
    job.greeting = greeting_;
    job.key_id = request_.key_id;
    job.passphrase = request_.passphrase;
    return job;
}

ControlClient::Step ControlClient::secrets_ready(SetUpSecrets secrets) {
    // A late or repeated result is dropped without touching the keys or the stream.
    if (phase_ != Phase::kSecrets) {
        return Step::kWait;
    }
    if (secrets.status != SetUpBuild::kOk) {
        return fail_security(SecurityFailure::kCryptoFailure, secrets.status == SetUpBuild::kKeyIdTooLong
                                                                  ? "the KeyID is longer than 80 octets"
                                                                  : "the set-up secrets could not be made");
    }
    // Kept beyond this call: on_server_start starts the receiving direction with the same keys,
    // and session_keys() hands them out for the test sessions.
    keys_ = secrets.keys;
    // The sending direction starts from the Client-IV that this same response carries, so both
    // ends share it. It has to be ready before the first sealed message, the RequestSession; the
    // SetUpResponse itself is queued unsealed.
    if (channel_.send.start(keys_, std::span<const uint8_t, kAesBlock>(secrets.response.ClientIV)) !=
        ControlCheck::kOk) {
        return fail_security(SecurityFailure::kCryptoFailure, "the control stream could not be started");
    }
    const Step step = send_set_up(secrets.response);
    if (step != Step::kWait) {
        return step;
    }
    // The ServerStart may have come meanwhile.
    return serve_input();
}

ControlClient::Step ControlClient::send_set_up(SetUpResponse response) {
    response.Mode = htonl(workmode_);
    if (trace_ != nullptr) {
        trace_->set_up_sending(workmode_);
    }
    queue(&response, sizeof response, ControlStep::kSetUpResponse);
    // Set before flush() so that a failed send can still replace it with kFailed. After a partial
    // send the phase stands and advance() sends the rest.
    phase_ = Phase::kServerStart;
    return flush();
}

ControlClient::Step ControlClient::on_server_start(ServerStart start) {
    // Accept is read before any decryption, so a refusal is reported as such even when the two
    // sides share no usable key.
    if (start.Accept != kOK) {
        // A server answers an unknown KeyID or a wrong Token with Accept 1
        // (RFC 4656 section 3.1).
        failure_.after_token = protect();
        return fail_refused(start.Accept);
    }
    // Order matters: the receiving stream is started with the server's IV from this record, and
    // only then can it open the record. If the start fails, the open is not tried.
    if (protect() &&
        (channel_.receive.start(keys_, std::span<const uint8_t, kAesBlock>(start.ServerIV)) != ControlCheck::kOk ||
         channel_.receive.open_server_start(&start) != ControlCheck::kOk)) {
        return fail_security(SecurityFailure::kCryptoFailure, "the server's control stream could not be opened");
    }
    phase_ = Phase::kIdle;
    return Step::kNeedSession;
}

ControlClient::Step ControlClient::request_session(const SessionRequest &request) {
    if (phase_ != Phase::kIdle) {
        return Step::kWait;
    }
    RequestSession req = build_request_session(request, workmode_, local_, server_);
    if (const std::optional<Step> failed =
            seal_and_queue(&req, ControlStep::kRequestSession, "the RequestSession could not be sealed")) {
        return *failed;
    }
    // The AcceptSession does not repeat the sender port, so the request is remembered for
    // on_accept_session. One slot is enough, because leaving kIdle blocks a second request until
    // the answer is in.
    pending_ = request;
    phase_ = Phase::kAcceptSession;
    return flush_then_serve();
}

ControlClient::Step ControlClient::on_accept_session(AcceptSession accept) {
    // Nothing in the message is used until it has been opened and verified.
    if (channel_.receive.open(&accept) != ControlCheck::kOk) {
        return fail_security(SecurityFailure::kBadControlHmac, "the AcceptSession's HMAC does not verify");
    }
    last_accept_ = accept.Accept;
    // A refused session does not fail the connection: the phase returns to kIdle either way, and
    // only accepted sessions are recorded.
    phase_ = Phase::kIdle;
    if (accept.Accept == kOK) {
        AcceptedSession session;
        session.sender_port = pending_.sender_port;
        session.server_port = ntohs(accept.Port);
        std::memcpy(session.sid.data(), accept.SID, kSidLength);
        session.server_octets = accept.ServerOctets;
        session.reflected_octets = ntohs(accept.ReflectedOctets);
        accepted_.push_back(session);
    }
    return Step::kNeedSession;
}

ControlClient::Step ControlClient::start_sessions() {
    if (phase_ != Phase::kIdle) {
        return Step::kWait;
    }
    // With nothing accepted there is nothing to start, so the server's last Accept code becomes
    // the failure and no StartSessions is sent.
    if (accepted_.empty()) {
        failure_.accept = last_accept_;
        return fail(ControlFault::kRefused, ControlStep::kAcceptSession);
    }
    StartSessions start = zeroed<StartSessions>();
    start.Type = kStartSessions;
    if (const std::optional<Step> failed =
            seal_and_queue(&start, ControlStep::kStartSessions, "the StartSessions could not be sealed")) {
        return *failed;
    }
    // Set once the message is queued, since from here on the server may see it and stop() has
    // something to end.
    started_ = true;
    phase_ = Phase::kStartAck;
    return flush_then_serve();
}

ControlClient::Step ControlClient::on_start_ack(StartACK ack) {
    if (channel_.receive.open(&ack) != ControlCheck::kOk) {
        return fail_security(SecurityFailure::kBadControlHmac, "the StartACK's HMAC does not verify");
    }
    // The refusal moves the phase to kFailed, but started_ stays set and broken_ clear, so the
    // caller can still call stop().
    if (ack.Accept != kOK) {
        return fail_refused(ack.Accept);
    }
    phase_ = Phase::kRunning;
    // Anything behind the StartACK is dropped, in line with on_readable, which discards input
    // while the sessions run.
    in_.clear();
    return Step::kStarted;
}

ControlClient::Step ControlClient::stop() {
    // The sessions were asked to start and the connection still works: even
    // a refused or unanswered StartSessions is ended.
    if (!started_ || broken_ || phase_ == Phase::kStopping || phase_ == Phase::kClosed) {
        return Step::kFailed;
    }
    // Set before sealing and sending: were the phase still kRunning, fail() would answer kClosed,
    // and the caller would take an unsent StopSessions for a sent one.
    phase_ = Phase::kStopping;
    StopSessions stop = zeroed<StopSessions>();
    stop.Type = kStopSessions;
    stop.Accept = kOK;
    // Counts accepted sessions, not requested ones: three requests with one refused give 2.
    stop.SessionsNo = htonl(static_cast<uint32_t>(accepted_.size()));
    if (const std::optional<Step> failed =
            seal_and_queue(&stop, ControlStep::kStopSessions, "the StopSessions could not be sealed")) {
        return *failed;
    }
    const Step step = flush();
    if (step != Step::kWait) {
        return step;
    }
    // The rest, which may include the tail of an earlier StartSessions, goes out through
    // advance(), which then reports kClosed.
    if (!out_.empty()) {
        return Step::kWait;
    }
    phase_ = Phase::kClosed;
    return Step::kClosed;
}
