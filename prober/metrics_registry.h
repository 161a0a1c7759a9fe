// The prober's metrics and the text a scrape gets. Each target's series are
// figures that the event loop keeps and publishes (TargetMetrics); a scrape
// reads the latest published copy of each and writes the text itself, so
// the loop never waits for a scrape, and a scrape sees each target's series
// from one moment. The prober-wide series live in a prometheus-cpp
// registry, the send lag (observed by the loop) as published figures too.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "prober/config.h"
#include "prober/process_metrics.h"
#include "prober/published.h"
#include "prober/target_figures.h"

// 16 buckets from 10 us, doubling (up to about 0.33 s).
std::vector<double> send_lag_buckets();

// What a scrape writes of one target: its label sets, made once, its
// histograms' bounds, and its published figures.
struct TargetSeries {
    explicit TargetSeries(const TargetConfig &target);

    std::map<std::string, std::string> base;  // target, protocol and the target's own
    std::string labels;  // `base` as text
    std::array<std::string, kLossDirections> lost_labels;
    std::array<std::string, kDiscardReasons> discarded_labels;
    std::array<std::string, 2> negative_labels;  // forward, backward
    std::array<std::string, kAttemptResults> attempt_labels;
    std::array<std::string, 2> side_labels;      // local, reflector
    std::array<bool, kHistogramKinds> histogram_present{};
    std::array<std::vector<double>, kHistogramKinds> bounds;
    std::array<std::vector<std::string>, kHistogramKinds> le;  // each bound's text, then "+Inf"
    Published<TargetFigures> figures;
};

class MetricsRegistry {
public:
    MetricsRegistry();
    MetricsRegistry(const MetricsRegistry &) = delete;
    MetricsRegistry &operator=(const MetricsRegistry &) = delete;

    // Appends the whole exposition in Prometheus's text format (version
    // 0.0.4), process_* included, to *out, whose capacity a caller may keep
    // from one scrape to the next. Any thread; scrapes take turns.
    void write_exposition(std::string *out) const;
    std::string serialize() const;

    // The prober's own series. observe_send_lag on one thread (the loop's);
    // the others from any.
    void observe_send_lag(double seconds);  // actual send time - scheduled time, any target
    void config_reloaded(bool successful, double unix_seconds);
    void probe_rejected();                  // a /probe answered 503
    void probe_refused(const std::string &reason);  // a /probe answered 403 (reason: "target_not_allowed")

    // The targets' info series (TargetStatus): prometheus-cpp families,
    // whose series may be added and removed from any thread.
    prometheus::Family<prometheus::Gauge> &target_info() { return target_info_; }
    prometheus::Family<prometheus::Gauge> &last_failure() { return last_failure_; }

    // For TargetMetrics, on the loop's thread: a target's series enter and
    // leave the exposition.
    void add_target(std::shared_ptr<TargetSeries> series);
    void remove_target(const TargetSeries *series);

private:
    void write_targets(std::string *out) const;

    std::shared_ptr<prometheus::Registry> registry_;
    ProcessMetrics process_;
    prometheus::Gauge &targets_;
    prometheus::Gauge &reload_successful_;
    prometheus::Gauge &reload_time_;
    prometheus::Counter &probes_rejected_;
    prometheus::Family<prometheus::Counter> &probes_refused_;
    prometheus::Family<prometheus::Gauge> &target_info_;
    prometheus::Family<prometheus::Gauge> &last_failure_;
    const std::vector<double> send_lag_bounds_ = send_lag_buckets();
    const std::vector<std::string> send_lag_le_;
    HistogramCounts send_lag_;                   // the loop's own
    mutable Published<HistogramCounts> send_lag_published_;
    mutable std::mutex scrape_mutex_;            // one scrape at a time: the one reader of every Published
    mutable std::mutex targets_mutex_;           // the list below; never held while a target is written
    std::vector<std::shared_ptr<TargetSeries>> series_;
};
