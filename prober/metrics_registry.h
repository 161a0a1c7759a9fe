// The prober's Prometheus registry: the families of every per-target series,
// the prober's own series, and the text a scrape gets. The event loop's
// thread adds, removes and updates series while HTTP threads serialise: the
// metric types are thread-safe themselves, and one mutex, held only while a
// target's series are added or removed and while a scrape collects, makes a
// scrape see each target's series whole.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "prober/process_metrics.h"

// The per-target families; TargetMetrics adds its series to them.
struct TargetFamilies {
    prometheus::Family<prometheus::Counter> &packets_sent;
    prometheus::Family<prometheus::Counter> &packets_received;
    prometheus::Family<prometheus::Counter> &packets_lost;
    prometheus::Family<prometheus::Counter> &packets_late;
    prometheus::Family<prometheus::Counter> &packets_duplicate;
    prometheus::Family<prometheus::Counter> &packets_discarded;
    prometheus::Family<prometheus::Counter> &one_way_delay_negative;
    prometheus::Family<prometheus::Counter> &sessions_started;
    prometheus::Family<prometheus::Counter> &session_attempts;
    prometheus::Family<prometheus::Histogram> &round_trip;
    prometheus::Family<prometheus::Histogram> &forward_delay;
    prometheus::Family<prometheus::Histogram> &backward_delay;
    prometheus::Family<prometheus::Histogram> &reflector_delay;
    prometheus::Family<prometheus::Histogram> &round_trip_variation;
    prometheus::Family<prometheus::Gauge> &target_up;
    prometheus::Family<prometheus::Gauge> &loss_split_known;
    prometheus::Family<prometheus::Gauge> &clock_synchronized;
    prometheus::Family<prometheus::Gauge> &clock_error;
    prometheus::Family<prometheus::Gauge> &session_start_time;
    prometheus::Family<prometheus::Gauge> &reflected_ttl;
    prometheus::Family<prometheus::Gauge> &target_info;
    prometheus::Family<prometheus::Gauge> &last_failure;
};

// 16 buckets from 10 us, doubling (up to about 0.33 s).
std::vector<double> send_lag_buckets();

class MetricsRegistry {
public:
    MetricsRegistry();
    MetricsRegistry(const MetricsRegistry &) = delete;
    MetricsRegistry &operator=(const MetricsRegistry &) = delete;

    // The whole exposition in Prometheus's text format (version 0.0.4),
    // process_* included.
    std::string serialize() const;

    // The prober's own series. Thread-safe.
    void observe_send_lag(double seconds);  // actual send time - scheduled time, any target
    void config_reloaded(bool successful, double unix_seconds);
    void probe_rejected();                  // a /probe answered 503
    void probe_refused(const std::string &reason);  // a /probe answered 403 (reason: "target_not_allowed")

    // For TargetMetrics: the families, the mutex around adding and removing
    // a target's series, and the count of targets.
    TargetFamilies &families() { return families_; }
    std::mutex &series_mutex() { return mutex_; }
    void target_added();
    void target_removed();

private:
    std::shared_ptr<prometheus::Registry> registry_;
    TargetFamilies families_;
    ProcessMetrics process_;
    prometheus::Gauge &targets_;
    prometheus::Histogram &send_lag_;
    prometheus::Gauge &reload_successful_;
    prometheus::Gauge &reload_time_;
    prometheus::Counter &probes_rejected_;
    prometheus::Family<prometheus::Counter> &probes_refused_;
    mutable std::mutex mutex_;
};
