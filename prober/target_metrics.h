// One target's Prometheus series: a TargetObserver that the measurement core
// calls on the event loop's thread. Every series carries the labels `target`
// and `protocol` and the target's own labels. Destroying it removes all of
// its series (a target that a reload removed or changed).
#pragma once

#include <array>
#include <optional>

#include "prober/config.h"
#include "prober/metrics_registry.h"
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
    void packets_lost(uint64_t round_trip, uint64_t forward, uint64_t backward) override;
    void packet_late() override;
    void packet_duplicate() override;
    void packet_discarded(DiscardReason reason) override;
    void session_attempt(AttemptResult result) override;
    void session_started(double unix_seconds) override;
    void set_up(bool up) override;
    void set_loss_split_known(bool known) override;
    void set_clock(ClockSide side, bool synchronized, double error_seconds) override;

private:
    using Labels = prometheus::Labels;
    Labels with(const char *name, const char *value) const;
    // Observes into the kind's histogram, when the target has it.
    void observe(HistogramKind kind, double seconds);
    void add_direction_series();
    void remove_direction_series();

    MetricsRegistry &registry_;
    TargetFamilies &f_;
    Labels labels_;  // target, protocol and the target's own

    prometheus::Counter *sent_ = nullptr;
    prometheus::Counter *received_ = nullptr;
    prometheus::Counter *lost_round_trip_ = nullptr;
    prometheus::Counter *late_ = nullptr;
    prometheus::Counter *duplicate_ = nullptr;
    std::array<prometheus::Counter *, 5> discarded_{};    // by DiscardReason
    std::array<prometheus::Counter *, 2> negative_{};     // forward, backward
    prometheus::Counter *sessions_started_ = nullptr;
    std::array<prometheus::Counter *, 7> attempts_{};     // by AttemptResult
    std::array<prometheus::Histogram *, 5> histograms_{};  // by HistogramKind; nullptr: not configured
    prometheus::Gauge *up_ = nullptr;
    prometheus::Gauge *split_known_ = nullptr;
    // Made when first known: no series says 0 for what was never measured.
    std::array<prometheus::Gauge *, 2> synchronized_{};   // by ClockSide
    std::array<prometheus::Gauge *, 2> clock_error_{};
    prometheus::Gauge *session_start_ = nullptr;
    prometheus::Gauge *ttl_ = nullptr;

    // The directional loss counters exist only while the split is known;
    // their totals are kept here so that they resume where they were.
    bool split_known_now_ = false;
    uint64_t lost_forward_ = 0;
    uint64_t lost_backward_ = 0;
    prometheus::Counter *lost_forward_series_ = nullptr;
    prometheus::Counter *lost_backward_series_ = nullptr;

    std::optional<double> previous_round_trip_;  // for the variation, within one session
};
