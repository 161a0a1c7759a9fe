// One continuous target: its session kept running for as long as the
// prober runs. Each attempt (SessionSetUp) looks the host up again and, for
// TWAMP, sets up the control connection and one test session; paced packets
// then go out until the session ends (the server closes or resets the
// connection, or the reflector falls silent), and the next attempt follows
// a back-off. Every attempt's outcome and every packet go to the target's
// observer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/sender/control_client.h"
#include "prober/backoff.h"
#include "prober/core_context.h"
#include "prober/packet_stream.h"
#include "prober/session_accounting.h"
#include "prober/session_set_up.h"
#include "prober/target_plan.h"

class ContinuousTarget final : public StreamSink {
public:
    // The longest a look-up, connect and set-up may take before the attempt
    // counts as timed out.
    static constexpr std::chrono::seconds kAttemptTimeout{10};

    // Starts the first attempt at once. `context` and `observer` outlive it.
    ContinuousTarget(CoreContext &context, TargetPlan plan, TargetObserver &observer);
    // Ends the session (a running TWAMP session gets its StopSessions).
    ~ContinuousTarget() override;
    ContinuousTarget(const ContinuousTarget &) = delete;
    ContinuousTarget &operator=(const ContinuousTarget &) = delete;

    const TargetPlan &plan() const { return plan_; }
    bool running() const { return stream_ != nullptr; }
    // The local port of the running session's test socket; 0 when none.
    uint16_t test_port() const { return stream_ ? stream_->local_port() : 0; }

    // The stream's reports (StreamSink).
    void packet_sent(double lag_seconds) override;
    void packet_settled(const PacketOutcome &outcome, EventLoop::Clock::time_point now) override;
    void arrival_refused(ReflectionMatch arrival) override { accounting_.arrival_refused(arrival); }
    void datagram_discarded(DiscardReason reason) override { accounting_.datagram_discarded(reason); }
    void stamp_reply_read(const StampReplyFacts &facts) override { observer_.stamp_reply(facts); }

private:
    void begin_attempt();
    void on_ready(ReadySession session);
    void on_control(uint32_t events);
    void attempt_failed(AttemptResult result, const std::string &reason);
    void end_session(SessionEnd why, const std::string &reason);
    void stop_session();
    void retry_later();

    CoreContext &context_;
    TargetPlan plan_;
    TargetObserver &observer_;
    SessionAccounting accounting_;
    Backoff backoff_;
    std::unique_ptr<SessionSetUp> set_up_;
    std::unique_ptr<ControlClient> control_;  // the running TWAMP session's
    std::unique_ptr<PacketStream> stream_;
    std::optional<EventLoop::TimerId> timer_;    // the retry, or the deferred end
};
