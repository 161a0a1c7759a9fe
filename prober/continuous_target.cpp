/*
 * Runs one target as a cycle of callbacks. begin_attempt() hands over to a SessionSetUp, whose
 * success arrives in on_ready() and whose failure arrives in attempt_failed(). A running session
 * ends through end_session(), reached from on_control() or from the silence check in
 * packet_settled(); both kinds of failure meet in retry_later(), which arms the next
 * begin_attempt(). The set-up and the stream call back into this class, so after such a callback
 * their destruction is left to a loop timer.
 */
#include "prober/continuous_target.h"

#include <sys/epoll.h>

#include <chrono>

#include "common/address.h"

namespace {

using Clock = EventLoop::Clock;

// Wall-clock seconds since the Unix epoch with their fraction, given to the accounting beside the
// loop clock's time point.
double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

ContinuousTarget::ContinuousTarget(CoreContext &context, TargetPlan plan, TargetObserver &observer)
    : context_(context),
      plan_(std::move(plan)),
      observer_(observer),
      accounting_(observer, plan_.protocol == Protocol::kStamp, plan_.reflector) {
    begin_attempt();
}

// timer_ has to be cancelled because its callback holds `this`, whether it is the retry or the
// deferred end. The timers that free a finished set-up own that object themselves and are not
// cancelled here.
ContinuousTarget::~ContinuousTarget() {
    stop_session();
    set_up_.reset();
    if (timer_) {
        context_.loop.cancel(*timer_);
    }
}

void ContinuousTarget::begin_attempt() {
    timer_.reset();
    context_.debug("setting up a session", {{"target", plan_.name}, {"host", plan_.host},
                                            {"port", std::to_string(plan_.port)}});
    set_up_ = std::make_unique<SessionSetUp>(
        context_, plan_, Clock::now() + kAttemptTimeout, [this](ReadySession session) { on_ready(std::move(session)); },
        [this](AttemptResult result, const std::string &reason) { attempt_failed(result, reason); });
}

void ContinuousTarget::on_ready(ReadySession session) {
    // The set-up is done with; it is destroyed after this callback returns
    // to it, so it is handed to a timer rather than reset here.
    context_.loop.add_timer(Clock::now(), [done = std::shared_ptr<SessionSetUp>(std::move(set_up_))] {});
    observer_.session_attempt(AttemptResult::kOk);
    char address[kAddressTextLength];
    address_text(session.server, address);
    observer_.session_address(address);
    StreamSettings settings;
    // Checked before control_ is taken and the back-off reset: on failure nothing runs yet, and
    // the connection goes with the local `session`.
    if (!stream_settings_for(plan_, session, &settings)) {
        attempt_failed(AttemptResult::kAuthFailed, "the test session's keys could not be made");
        return;
    }
    if (session.control != nullptr) {
        control_ = std::move(session.control);
        // Once the session runs, the connection is watched for its end.
        context_.loop.watch(control_->socket(), EPOLLIN | EPOLLRDHUP, [this](uint32_t events) { on_control(events); });
    }
    // The first packet leaves at a uniform offset within the interval, so
    // that targets started together do not send together.
    std::uniform_int_distribution<int64_t> offset(0, std::max<int64_t>(settings.engine.interval.count() - 1, 0));
    // One reading serves both the accounting and the stream, so the first packet is due less than
    // one interval after the recorded start. An interval of 1000 ticks gives offsets 0 to 999; the
    // max() above keeps the range valid for an interval of 0.
    const Clock::time_point now = Clock::now();
    backoff_.reset();
    accounting_.session_started(now, unix_now());
    stream_ = std::make_unique<PacketStream>(context_.loop, std::move(session.test_socket), std::move(settings), *this,
                                           now + PacedEngine::Duration(offset(context_.random)));
    context_.debug("session started", {{"target", plan_.name}});
}

void ContinuousTarget::on_control(uint32_t events) {
    // advance() has returned before end_session() destroys the client, so the client is not
    // deleted from within its own call.
    if (control_ != nullptr && control_->advance(events) == ControlClient::Step::kClosed) {
        end_session(SessionEnd::kClosed, control_failure_text(control_->failure()));
    }
}

// Does nothing when no session runs, as after a failed set-up. StopSessions needs the connection
// still open, and unwatch() needs the socket that control_.reset() gives up.
void ContinuousTarget::stop_session() {
    if (control_ != nullptr) {
        control_->stop();  // StopSessions
        context_.loop.unwatch(control_->socket());
        control_.reset();
    }
    stream_.reset();
}

void ContinuousTarget::attempt_failed(AttemptResult result, const std::string &reason) {
    observer_.session_attempt(result);
    context_.log("no session", {{"target", plan_.name}, {"reason", reason}});
    // Called from inside the set-up: it goes at the next pass.
    if (set_up_ != nullptr) {
        // The shared_ptr keeps the lambda copyable, which a captured unique_ptr would not. When
        // on_ready() is the caller, set_up_ has already been moved out and this step is skipped.
        context_.loop.add_timer(Clock::now(), [done = std::shared_ptr<SessionSetUp>(std::move(set_up_))] {});
    }
    stop_session();
    retry_later();
}

void ContinuousTarget::end_session(SessionEnd why, const std::string &reason) {
    context_.log("session ended", {{"target", plan_.name}, {"reason", reason}});
    observer_.session_ended(why);
    stop_session();
    accounting_.session_ended();
    retry_later();
}

void ContinuousTarget::retry_later() {
    // A pending timer here can be the deferred silent end, overtaken by the connection closing.
    // Left armed, it would end the same session a second time and lose the id of the retry.
    if (timer_) {
        context_.loop.cancel(*timer_);
    }
    const auto wait = backoff_.next(context_.random);
    context_.debug("next attempt",
                   {{"target", plan_.name},
                    {"in", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + "ms"}});
    timer_ = context_.loop.add_timer(Clock::now() + wait, [this] { begin_attempt(); });
}

void ContinuousTarget::packet_sent(double lag_seconds) {
    accounting_.packet_sent();
    context_.send_lag(lag_seconds);
}

void ContinuousTarget::packet_settled(const PacketOutcome &outcome, Clock::time_point now) {
    accounting_.packet_settled(outcome, now);
    // begin_attempt() clears timer_, so during a session a set timer means the end is already
    // scheduled. Several packets settling before it fires still cause one end.
    if (!timer_ && accounting_.reflector_silent(now)) {
        // Called from inside the stream: the session ends at the next pass.
        timer_ = context_.loop.add_timer(now, [this] {
            // This timer has fired, so its id is dropped before retry_later() could try to cancel
            // it.
            timer_.reset();
            end_session(SessionEnd::kSilent, "the reflector is silent");
        });
    }
}
