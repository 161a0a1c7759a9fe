#include "prober/continuous_target.h"

#include <arpa/inet.h>
#include <sys/epoll.h>

#include <chrono>
#include <cstring>

#include "common/address.h"
#include "common/security/mode_choice.h"
#include "prober/host_lookup.h"

namespace {

using Clock = EventLoop::Clock;

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

ContinuousTarget::ContinuousTarget(CoreContext &context, TargetPlan plan, TargetObserver &observer)
    : context_(context),
      plan_(std::move(plan)),
      observer_(observer),
      accounting_(observer, plan_.kind == PacketKind::kStamp) {
    begin_attempt();
}

ContinuousTarget::~ContinuousTarget() {
    if (control_ != nullptr) {
        control_->stop();  // StopSessions, when the session runs
    }
    tear_down();
    if (timer_) {
        context_.loop.cancel(*timer_);
    }
}

void ContinuousTarget::tear_down() {
    if (job_) {
        context_.worker.cancel(*job_);
        job_.reset();
    }
    if (control_ != nullptr) {
        context_.loop.unwatch(control_->socket());
        control_.reset();
    }
    stream_.reset();
    pending_socket_.reset();
}

void ContinuousTarget::begin_attempt() {
    timer_.reset();
    ending_ = false;
    // The name is looked up again at every attempt: its address may have
    // changed. The work owns copies; the result comes back through `found`.
    auto found = std::make_shared<std::optional<sockaddr_storage>>();
    job_ = context_.worker.post(
        [found, host = plan_.host, ipv6 = plan_.ipv6, port = plan_.port] { *found = look_up_host(host, ipv6, port); },
        [this, found] {
            job_.reset();
            on_looked_up(*found);
        });
}

void ContinuousTarget::on_looked_up(std::optional<sockaddr_storage> address) {
    if (!address) {
        attempt_failed(AttemptResult::kLookupFailed, "cannot look up " + plan_.host);
        return;
    }
    server_ = *address;
    unique_fd test_socket = open_test_socket(server_.ss_family, static_cast<uint8_t>(plan_.dscp << 2));
    if (!test_socket.valid()) {
        attempt_failed(AttemptResult::kUnreachable, std::string("cannot open a test socket: ") + strerror(errno));
        return;
    }
    if (plan_.kind == PacketKind::kStamp) {
        pending_socket_ = std::move(test_socket);
        observer_.session_attempt(AttemptResult::kOk);
        start_stream();
        return;
    }
    int error = 0;
    unique_fd control = start_connect(server_, &error);
    if (!control.valid()) {
        attempt_failed(attempt_result_of_errno(error), std::string("connect: ") + strerror(error));
        return;
    }
    ControlRequest request;
    request.mode = plan_.mode;
    request.key_id = plan_.key_id;
    request.passphrase = plan_.passphrase;
    request.sender_port = ntohs(socket_local_port(test_socket.get()));
    request.receiver_port = plan_.receiver_port;
    request.packet_length = plan_.packet_length;
    request.dscp = plan_.dscp;
    pending_socket_ = std::move(test_socket);
    control_ = std::make_unique<ControlHandshake>(std::move(control), server_, std::move(request));
    context_.loop.watch(control_->socket(), control_->wanted_events(), [this](uint32_t events) { on_control(events); });
    timer_ = context_.loop.add_timer(Clock::now() + kAttemptTimeout, [this] {
        timer_.reset();
        attempt_failed(AttemptResult::kTimeout, "no session within " + std::to_string(kAttemptTimeout.count()) + " s");
    });
}

void ContinuousTarget::on_control(uint32_t events) {
    if (control_ != nullptr) {
        act_on(control_->advance(events));
    }
}

void ContinuousTarget::act_on(ControlHandshake::Step step) {
    switch (step) {
    case ControlHandshake::Step::kWait:
        context_.loop.change(control_->socket(), control_->wanted_events());
        return;
    case ControlHandshake::Step::kNeedSecrets: {
        // PBKDF2 runs off the loop thread.
        auto secrets = std::make_shared<SetUpSecrets>();
        job_ = context_.worker.post([secrets, job = control_->secrets_job()] { *secrets = make_set_up_secrets(job); },
                                    [this, secrets] {
                                        job_.reset();
                                        if (control_ != nullptr) {
                                            act_on(control_->secrets_ready(std::move(*secrets)));
                                        }
                                    });
        context_.loop.change(control_->socket(), control_->wanted_events());
        return;
    }
    case ControlHandshake::Step::kStarted:
        if (timer_) {
            context_.loop.cancel(*timer_);
            timer_.reset();
        }
        observer_.session_attempt(AttemptResult::kOk);
        context_.loop.change(control_->socket(), control_->wanted_events());
        start_stream();
        return;
    case ControlHandshake::Step::kFailed:
        attempt_failed(control_->failure(), control_->failure_reason());
        return;
    case ControlHandshake::Step::kClosed:
        end_session(control_->failure_reason());
        return;
    }
}

void ContinuousTarget::start_stream() {
    StreamSettings settings;
    settings.format.kind = plan_.kind;
    settings.destination = server_;
    if (control_ != nullptr) {
        const AcceptedSession &session = control_->session();
        settings.format.workmode = session.workmode;
        settings.format.server_octets = session.server_octets;
        set_address_port(&settings.destination, htons(session.server_port));
        if (test_packets_protected(session.workmode)) {
            // The session's packet keys come from its SID (RFC 4656 section 4.1.2).
            settings.cipher = std::make_unique<TestSessionCipher>();
            if (!settings.cipher->init(std::span<const uint8_t, kSidLength>(session.sid), control_->session_keys())) {
                end_session("the test session's keys could not be made");
                return;
            }
        }
    }
    settings.format.length = packet_length_for(plan_.kind, settings.format.workmode, plan_.packet_length);
    settings.engine.pacing = PacedEngine::Pacing::kPaced;
    settings.engine.interval = std::chrono::duration_cast<PacedEngine::Duration>(plan_.interval);
    settings.engine.timeout = std::chrono::duration_cast<PacedEngine::Duration>(plan_.timeout);
    // The first packet leaves at a uniform offset within the interval, so
    // that targets started together do not send together.
    std::uniform_int_distribution<int64_t> offset(0, std::max<int64_t>(settings.engine.interval.count() - 1, 0));
    const Clock::time_point now = Clock::now();
    const Clock::time_point first = now + PacedEngine::Duration(offset(context_.random));
    backoff_.reset();
    accounting_.session_started(now, unix_now());
    stream_ = std::make_unique<TestStream>(context_.loop, std::move(pending_socket_), std::move(settings), *this, first);
}

void ContinuousTarget::attempt_failed(AttemptResult result, const std::string &reason) {
    observer_.session_attempt(result);
    context_.log("target " + plan_.name + ": " + reason);
    tear_down();
    retry_later();
}

void ContinuousTarget::end_session(const std::string &reason) {
    context_.log("target " + plan_.name + ": session ended: " + reason);
    if (control_ != nullptr) {
        control_->stop();
    }
    tear_down();
    accounting_.session_ended();
    retry_later();
}

void ContinuousTarget::retry_later() {
    if (timer_) {
        context_.loop.cancel(*timer_);
    }
    timer_ = context_.loop.add_timer(Clock::now() + backoff_.next(context_.random), [this] { begin_attempt(); });
}

void ContinuousTarget::packet_sent(double lag_seconds) {
    accounting_.packet_sent();
    context_.send_lag(lag_seconds);
}

void ContinuousTarget::packet_settled(const PacketOutcome &outcome, Clock::time_point now) {
    accounting_.packet_settled(outcome, now);
    if (!ending_ && accounting_.reflector_silent(now)) {
        // Called from inside the stream: it is ended at the next pass.
        ending_ = true;
        if (timer_) {
            context_.loop.cancel(*timer_);
        }
        timer_ = context_.loop.add_timer(now, [this] {
            timer_.reset();
            end_session("the reflector is silent");
        });
    }
}
