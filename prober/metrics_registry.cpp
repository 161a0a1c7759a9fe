#include "prober/metrics_registry.h"

#include <prometheus/text_serializer.h>

#include "common/version.h"
#include "prober/config.h"

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

prometheus::Family<prometheus::Counter> &counter(prometheus::Registry &r, const char *name, const char *help) {
    return BuildCounter().Name(name).Help(help).Register(r);
}

prometheus::Family<prometheus::Gauge> &gauge(prometheus::Registry &r, const char *name, const char *help) {
    return BuildGauge().Name(name).Help(help).Register(r);
}

prometheus::Family<prometheus::Histogram> &histogram(prometheus::Registry &r, const char *name, const char *help) {
    return BuildHistogram().Name(name).Help(help).Register(r);
}

TargetFamilies make_families(prometheus::Registry &r) {
    return TargetFamilies{
        counter(r, "pathecho_packets_sent_total", "Test packets sent to the target."),
        counter(r, "pathecho_packets_received_total", "Reflections matched to a packet sent, within its timeout."),
        counter(r, "pathecho_packets_lost_total",
                "Packets without a reflection within their timeout (round_trip), and the part of them that the "
                "reflector's sequence numbers put on each direction (forward, backward; only while the split is "
                "known)."),
        counter(r, "pathecho_packets_late_total", "Reflections that came after their packet was counted lost."),
        counter(r, "pathecho_packets_duplicate_total", "Further reflections of a packet already matched."),
        counter(r, "pathecho_packets_discarded_total", "Datagrams on the target's test socket that were not used."),
        counter(r, "pathecho_one_way_delay_negative_total",
                "One-way delays below zero (clocks apart), counted here and not observed."),
        counter(r, "pathecho_sessions_started_total", "Test sessions started with the target."),
        counter(r, "pathecho_session_attempts_total", "Attempts to set up a test session, by outcome."),
        histogram(r, "pathecho_round_trip_seconds",
                  "Round-trip time of the reflected packets: the reflection's receipt minus the packet's send (T4 - T1), "
                  "the reflector's delay included."),
        histogram(r, "pathecho_forward_delay_seconds", "One-way delay from the prober to the reflector."),
        histogram(r, "pathecho_backward_delay_seconds", "One-way delay from the reflector back to the prober."),
        histogram(r, "pathecho_reflector_delay_seconds", "Time from the reflector's receipt of a packet to its reply."),
        histogram(r, "pathecho_round_trip_variation_seconds",
                  "Absolute difference of consecutive round trips (RFC 3393 IPDV)."),
        gauge(r, "pathecho_target_up",
              "1 while the session runs and one of the last 10 packets was reflected, else 0."),
        gauge(r, "pathecho_loss_split_known",
              "1 while the reflector's sequence numbers split the loss into forward and backward, else 0."),
        gauge(r, "pathecho_clock_synchronized", "1 while the clock's error estimate says it is synchronised, else 0."),
        gauge(r, "pathecho_clock_error_seconds", "The clock's error estimate."),
        gauge(r, "pathecho_session_start_time_seconds", "When the current session started, since the Unix epoch."),
        gauge(r, "pathecho_reflected_ttl", "The TTL (hop limit) the last reflection arrived with."),
        gauge(r, "pathecho_target_info",
              "Always 1, labelled with the target's host, the address last looked up, port, protocol and mode."),
        gauge(r, "pathecho_last_failure_info",
              "Always 1, labelled with the reason of the target's last failed attempt to set up a session."),
    };
}

}  // namespace

std::vector<double> send_lag_buckets() { return doubling_buckets(10e-6, 16); }

MetricsRegistry::MetricsRegistry()
    : registry_(std::make_shared<prometheus::Registry>()),
      families_(make_families(*registry_)),
      targets_(gauge(*registry_, "pathecho_targets", "Continuous targets configured.").Add({})),
      send_lag_(histogram(*registry_, "pathecho_send_lag_seconds",
                          "Time from a packet's scheduled send to its actual send, over all targets.")
                    .Add({}, send_lag_buckets())),
      reload_successful_(gauge(*registry_, "pathecho_config_last_reload_successful",
                               "1 when the last load of the configuration file succeeded, else 0.")
                             .Add({})),
      reload_time_(gauge(*registry_, "pathecho_config_last_reload_success_timestamp_seconds",
                         "When the configuration was last loaded successfully, since the Unix epoch.")
                       .Add({})),
      probes_rejected_(counter(*registry_, "pathecho_probes_rejected_total",
                               "/probe requests answered 503 because the most allowed at once were running.")
                           .Add({})),
      probes_refused_(counter(*registry_, "pathecho_probes_refused_total",
                              "/probe requests answered 403, by reason (target_not_allowed: not in "
                              "probe: allowed_targets).")) {
    probes_refused_.Add({{"reason", "target_not_allowed"}});
    gauge(*registry_, "pathecho_build_info", "Always 1, labelled with the prober's version.")
        .Add({{"version", kPathechoVersion}})
        .Set(1);
}

std::string MetricsRegistry::serialize() const {
    std::vector<prometheus::MetricFamily> families;
    {
        const std::lock_guard lock(mutex_);
        families = registry_->Collect();
    }
    for (prometheus::MetricFamily &family : process_.Collect()) {
        families.push_back(std::move(family));
    }
    return prometheus::TextSerializer().Serialize(families);
}

void MetricsRegistry::observe_send_lag(double seconds) { send_lag_.Observe(seconds); }

void MetricsRegistry::config_reloaded(bool successful, double unix_seconds) {
    reload_successful_.Set(successful ? 1 : 0);
    if (successful) {
        reload_time_.Set(unix_seconds);
    }
}

void MetricsRegistry::probe_rejected() { probes_rejected_.Increment(); }

void MetricsRegistry::probe_refused(const std::string &reason) { probes_refused_.Add({{"reason", reason}}).Increment(); }

void MetricsRegistry::target_added() { targets_.Increment(); }

void MetricsRegistry::target_removed() { targets_.Decrement(); }
