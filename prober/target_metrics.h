// One target's Prometheus series: a TargetObserver that the measurement core
// calls on the event loop's thread. The loop keeps the target's figures
// here and publishes a copy after each change; a scrape reads the latest
// copy, so it never holds up the loop and sees the target's series from
// one moment. Every series carries the labels `target` and `protocol` and
// the target's own labels. Destroying it removes all of its series (a
// target that a reload removed or changed).
#pragma once

#include <memory>
#include <optional>

#include "prober/config.h"
#include "prober/metrics_registry.h"
#include "prober/target_figures.h"
#include "prober/target_observer.h"

class TargetMetrics final : public TargetObserver {
public:
    // Adds the target's series to `registry`, which must outlive it. A
    // target of the same name must have been destroyed first (their series
    // would be the same).
    TargetMetrics(MetricsRegistry &registry, const TargetConfig &target);
    ~TargetMetrics() override;
    TargetMetrics(const TargetMetrics &) = delete;
    TargetMetrics &operator=(const TargetMetrics &) = delete;

    void packet_sent() override;
    void packet_reflected(const ReflectedPacket &packet) override;
    void packets_lost(uint64_t forward, uint64_t backward, uint64_t unknown) override;
    void packet_late() override;
    void packet_duplicate() override;
    void packet_discarded(DiscardReason reason) override;
    void stamp_reply(const StampReplyFacts &facts) override;
    void session_attempt(AttemptResult result) override;
    void session_started(double unix_seconds) override;
    void set_up(bool up) override;
    void set_loss_split_known(bool known) override;
    void set_clock(ClockSide side, bool synchronized, double error_seconds) override;

private:
    // Observes into the kind's histogram, when the target has it.
    void observe(HistogramKind kind, double seconds);
    void publish() { series_->figures.publish(figures_); }

    MetricsRegistry &registry_;
    std::shared_ptr<TargetSeries> series_;
    TargetFigures figures_;  // the loop's own
    std::optional<double> previous_round_trip_;  // for the variation, within one session
};
