// One continuous target: its session kept running for as long as the
// prober runs. TWAMP: look the host up, connect, set up the control
// connection and one test session, send paced packets until the session
// ends (the server closes or resets the connection, refuses, or the
// reflector falls silent), then try again after a back-off. STAMP: look the
// host up and send from a local port of its own. Each attempt's outcome and
// every packet go to the target's observer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "prober/backoff.h"
#include "prober/background_worker.h"
#include "prober/control_handshake.h"
#include "prober/core_context.h"
#include "prober/session_accounting.h"
#include "prober/target_plan.h"
#include "prober/test_stream.h"

class ContinuousTarget final : public StreamSink {
public:
    // The longest a connect and set-up may take before it counts as a time-out.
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

private:
    void begin_attempt();
    void on_looked_up(std::optional<sockaddr_storage> address);
    void on_control(uint32_t events);
    void act_on(ControlHandshake::Step step);
    void start_stream();
    void attempt_failed(AttemptResult result, const std::string &reason);
    void end_session(const std::string &reason);
    void tear_down();
    void retry_later();

    // The stream's reports (StreamSink).
    void packet_sent(double lag_seconds) override;
    void packet_settled(const PacketOutcome &outcome, EventLoop::Clock::time_point now) override;
    void arrival_refused(Arrival arrival) override { accounting_.arrival_refused(arrival); }
    void datagram_discarded(DiscardReason reason) override { accounting_.datagram_discarded(reason); }

    CoreContext &context_;
    TargetPlan plan_;
    TargetObserver &observer_;
    SessionAccounting accounting_;
    Backoff backoff_;
    sockaddr_storage server_ = {};
    unique_fd pending_socket_;  // the test socket while the control connection is set up
    std::unique_ptr<ControlHandshake> control_;
    std::unique_ptr<TestStream> stream_;
    std::optional<BackgroundWorker::JobId> job_;
    std::optional<EventLoop::TimerId> timer_;  // the retry or the attempt's time-out
    bool ending_ = false;                      // an end is on its way (deferred to the next pass)
};
