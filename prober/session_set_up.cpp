/*
 * Carries one attempt from name lookup to a session that can send test packets. The constructor
 * arms the deadline and posts the lookup; on_looked_up() opens the test socket and, for STAMP, is
 * done there. Otherwise it starts the control connection, whose socket events and background
 * results each produce a ControlClient step that act_on() answers until the session has started or
 * failed. Both ends run through release(), which stops timer, job and socket watch, before the
 * callback. stream_settings_for() turns a ready session and its plan into settings for the packet
 * stream.
 */
#include "prober/session_set_up.h"

#include <arpa/inet.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstring>

#include "common/address.h"
#include "common/security/mode_choice.h"
#include "common/sender/session_socket.h"
#include "prober/control_attempt.h"
#include "prober/host_lookup.h"

namespace {

using Clock = EventLoop::Clock;

// A target's source: address (port 0) in the family of the target's address.
std::optional<sockaddr_storage> source_address(const std::string &text, int family) {
    sockaddr_storage sa = wildcard_address(family, 0);
    void *octets = family == AF_INET6 ? static_cast<void *>(&reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_addr)
                                      : static_cast<void *>(&reinterpret_cast<sockaddr_in *>(&sa)->sin_addr);
    // An address written in the other family fails to parse here, which is how a mismatched source
    // is found.
    if (inet_pton(family, text.c_str(), octets) != 1) {
        return std::nullopt;
    }
    return sa;
}

}  // namespace

bool stream_settings_for(const TargetPlan &plan, const ReadySession &session, StreamSettings *settings) {
    settings->format.protocol = plan.protocol;
    settings->destination = session.server;
    if (session.control != nullptr) {
        // A set-up asks for one session only, so the front one is the one to use; accepted() must
        // not be empty.
        const AcceptedSession &accepted = session.control->accepted().front();
        settings->format.workmode = session.control->workmode();
        settings->format.server_octets = accepted.server_octets;
        // The control connection's port gives way to the one the server accepted for test packets;
        // for STAMP the plan's port stays.
        set_address_port(&settings->destination, htons(accepted.server_port));
        if (test_packets_protected(settings->format.workmode)) {
            // The session's packet keys come from its SID (RFC 4656 section 4.1.2).
            settings->cipher = std::make_unique<TestSessionCipher>();
            if (!settings->cipher->init(std::span<const uint8_t, kSidLength>(accepted.sid),
                                        session.control->session_keys())) {
                return false;
            }
        }
    }
    if (plan.protocol == Protocol::kStamp) {
        settings->format.stamp = plan.stamp;
        if (plan.stamp_key != nullptr) {
            settings->stamp_key = std::make_unique<HmacSha256>();
            if (!settings->stamp_key->set_key(plan.stamp_key->span())) {
                return false;
            }
        }
    }
    // Comes after the mode and the STAMP options are filled in, as both go into the length.
    settings->format.length =
        packet_length_for(plan.protocol, settings->format.workmode, plan.packet_length, settings->format.stamp);
    settings->engine.pacing = PacedEngine::Pacing::kPaced;
    settings->engine.interval = std::chrono::duration_cast<PacedEngine::Duration>(plan.interval);
    settings->engine.timeout = std::chrono::duration_cast<PacedEngine::Duration>(plan.timeout);
    return true;
}

SessionSetUp::SessionSetUp(CoreContext &context, const TargetPlan &plan, Clock::time_point deadline, Ready ready,
                           Failed failed)
    : context_(context), plan_(plan), ready_(std::move(ready)), failed_(std::move(failed)) {
    timer_ = context_.loop.add_timer(deadline, [this] {
        // Cleared first, so that release() does not cancel a timer that has already fired.
        timer_.reset();
        fail(AttemptResult::kTimeout, "no session in time");
    });
    // The name is looked up again at every attempt: its address may have
    // changed. The work owns copies; the result comes back through `found`.
    auto found = std::make_shared<std::optional<sockaddr_storage>>();
    job_ = context_.worker.post(
        [found, host = plan_.host, ipv6 = plan_.ipv6, port = plan_.port] { *found = look_up_host(host, ipv6, port); },
        [this, found] {
            // The slot must be free before going on: release() would otherwise cancel a finished
            // job, and the handshake later puts its own job here.
            job_.reset();
            on_looked_up(*found);
        });
}

SessionSetUp::~SessionSetUp() { release(); }

void SessionSetUp::release() {
    if (job_) {
        context_.worker.cancel(*job_);
        job_.reset();
    }
    if (timer_) {
        context_.loop.cancel(*timer_);
        timer_.reset();
    }
    if (session_.control != nullptr) {
        // Done while the client still owns its open socket; the watch's callback holds a pointer
        // to this object, which may be gone soon after.
        context_.loop.unwatch(session_.control->socket());
    }
}

void SessionSetUp::fail(AttemptResult result, std::string reason) {
    release();
    session_ = ReadySession{};
    // Last: the callback may destroy this.
    failed_(result, reason);
}

void SessionSetUp::succeed() {
    release();
    ready_(std::move(session_));
}

void SessionSetUp::on_looked_up(std::optional<sockaddr_storage> address) {
    if (!address) {
        fail(AttemptResult::kLookupFailed, "cannot look up " + plan_.host);
        return;
    }
    session_.server = *address;
    std::optional<sockaddr_storage> source;
    if (!plan_.source.empty()) {
        source = source_address(plan_.source, address->ss_family);
        if (!source) {
            fail(AttemptResult::kUnreachable, "source " + plan_.source + " is not of the family of " + plan_.host +
                                                  "'s address");
            return;
        }
    }
    TestSocketRequest socket_request;
    socket_request.family = address->ss_family;
    // DSCP is the upper six bits of the TOS byte: 46 becomes 184, with the two ECN bits zero.
    socket_request.tos = static_cast<uint8_t>(plan_.dscp << 2);
    socket_request.nonblocking = true;
    socket_request.source = source;
    TestSocket test_socket = open_test_socket(socket_request);
    if (!test_socket.fd.valid()) {
        fail(AttemptResult::kUnreachable, std::string("cannot open a test socket") +
                                              (source ? " on " + plan_.source : std::string()) + ": " +
                                              strerror(test_socket.error));
        return;
    }
    session_.test_socket = std::move(test_socket.fd);
    if (plan_.protocol == Protocol::kStamp) {
        // The ready callback may destroy this object, so nothing may follow but the return; the
        // same holds after each fail().
        succeed();
        return;
    }
    int error = 0;
    unique_fd control = start_connect(session_.server, &error, nullptr, source ? &*source : nullptr);
    if (!control.valid()) {
        fail(attempt_result_of_errno(error), std::string("connect: ") + strerror(error));
        return;
    }
    // The one security mode of the target, no feature bits.
    ControlRequest request;
    request.authmode = plan_.mode;
    request.key_id = plan_.key_id;
    request.passphrase = plan_.passphrase;
    session_.control = std::make_unique<ControlClient>(std::move(control), session_.server, std::move(request));
    context_.loop.watch(session_.control->socket(), session_.control->wanted_events(),
                        [this](uint32_t events) { on_control(events); });
}

void SessionSetUp::on_control(uint32_t events) {
    if (session_.control != nullptr) {
        act_on(session_.control->advance(events));
    }
}

// Answers one step. Calls that yield a further step at once are fed back in by recursion, so a
// single event can carry the handshake through several steps. After a final step the object may be
// gone.
void SessionSetUp::act_on(ControlClient::Step step) {
    ControlClient &control = *session_.control;
    switch (step) {
    case ControlClient::Step::kWait:
        context_.loop.change(control.socket(), control.wanted_events());
        return;
    case ControlClient::Step::kNeedSession:
        // One test session, then StartSessions (or the refusal).
        act_on(session_requested_ ? control.start_sessions() : request_session());
        return;
    case ControlClient::Step::kNeedSecrets: {
        // PBKDF2 runs off the loop thread.
        auto secrets = std::make_shared<SetUpSecrets>();
        // The work writes only to the shared secrets and reads its own copy of the job, so it does
        // not touch this object from the worker thread.
        job_ = context_.worker.post([secrets, job = control.secrets_job()] { *secrets = make_set_up_secrets(job); },
                                    [this, secrets] {
                                        job_.reset();
                                        act_on(session_.control->secrets_ready(std::move(*secrets)));
                                    });
        context_.loop.change(control.socket(), control.wanted_events());
        return;
    }
    case ControlClient::Step::kStarted:
        succeed();
        return;
    case ControlClient::Step::kFailed:
    case ControlClient::Step::kClosed:
        // Both arguments are built before fail() runs, because it destroys the client they are
        // read from.
        fail(attempt_result_of(control.failure()), control_failure_text(control.failure()));
        return;
    }
}

ControlClient::Step SessionSetUp::request_session() {
    ControlClient &control = *session_.control;
    SessionRequest request;
    // Read from the test socket opened earlier, so that the server is told the port the test
    // packets will really come from.
    request.sender_port = ntohs(socket_local_port(session_.test_socket.get()));
    request.receiver_port = plan_.receiver_port;
    // The length the stream sends under the agreed mode.
    request.packet_length =
        static_cast<uint16_t>(packet_length_for(plan_.protocol, control.workmode(), plan_.packet_length));
    request.dscp = plan_.dscp;
    // Set so that the next kNeedSession starts the session instead of asking for a second one.
    session_requested_ = true;
    return control.request_session(request);
}
