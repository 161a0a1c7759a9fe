/*
 * Renders one burst's result as Prometheus text. Each call builds a registry on its own stack,
 * registers a gauge family for each figure that is present, fills it from the BurstResult and
 * serializes the whole before the registry goes out of scope. Calls share no state, so a figure
 * from an earlier probe cannot linger in a later answer.
 */
#include "prober/probe_metrics.h"

#include <algorithm>

#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace {

class ProbeGauges {
public:
    // The reference leads into registry_ and lives as long as this object. Where a family carries
    // several labelled gauges, take it once and add each of them to it.
    prometheus::Family<prometheus::Gauge> &family(const char *name, const char *help) {
        return prometheus::BuildGauge().Name(name).Help(help).Register(registry_);
    }
    void set(const char *name, const char *help, double value) { family(name, help).Add({}).Set(value); }
    // Absent figures are left out, not written as 0.
    void set(const char *name, const char *help, const std::optional<double> &value) {
        // The family is registered only behind this check, so an absent figure leaves no HELP or
        // TYPE line either.
        if (value) {
            set(name, help, *value);
        }
    }
    std::string text() const { return prometheus::TextSerializer().Serialize(registry_.Collect()); }

private:
    prometheus::Registry registry_;
};

}  // namespace

std::string render_probe_result(const BurstResult &r) {
    ProbeGauges g;
    g.set("probe_success", "1 when the session was set up and a packet came back, else 0.", r.success ? 1 : 0);
    g.set("probe_duration_seconds", "How long the burst took.", r.duration_seconds);
    g.set("probe_packets_sent", "Test packets sent in the burst.", static_cast<double>(r.sent));
    g.set("probe_packets_received", "Reflections matched in the burst.", static_cast<double>(r.received));
    // A partition of the burst's loss, as pathecho_packets_lost_total's.
    auto &lost = g.family("probe_packets_lost",
                          "Packets lost in the burst (those pending at its end included), by direction: forward and "
                          "backward where the reflector's sequence numbers tell it, else unknown.");
    const uint64_t forward = r.lost_forward.value_or(0);
    const uint64_t backward = r.lost_backward.value_or(0);
    // The three gauges must add up to r.lost, so it caps the split. With 5 lost, 2 forward and 1
    // backward, known is 3 and unknown 2. With 3 lost and 2 each way, known is 3: forward keeps 2,
    // backward gets the remaining 1, unknown 0. Without a split, known is 0 and the whole loss is
    // unknown.
    const uint64_t known = std::min(forward + backward, r.lost);
    lost.Add({{"direction", "forward"}}).Set(static_cast<double>(std::min(forward, known)));
    lost.Add({{"direction", "backward"}}).Set(static_cast<double>(known - std::min(forward, known)));
    lost.Add({{"direction", "unknown"}}).Set(static_cast<double>(r.lost - known));
    g.set("probe_round_trip_min_seconds", "Shortest round trip of the burst.", r.round_trip_min_seconds);
    g.set("probe_round_trip_mean_seconds", "Mean round trip of the burst.", r.round_trip_mean_seconds);
    g.set("probe_round_trip_max_seconds", "Longest round trip of the burst.", r.round_trip_max_seconds);
    g.set("probe_round_trip_p50_seconds", "Median round trip of the burst.", r.round_trip_p50_seconds);
    g.set("probe_round_trip_p99_seconds", "99th percentile of the burst's round trips.", r.round_trip_p99_seconds);
    g.set("probe_forward_delay_mean_seconds", "Mean one-way delay to the reflector.", r.forward_delay_mean_seconds);
    g.set("probe_backward_delay_mean_seconds", "Mean one-way delay from the reflector.",
          r.backward_delay_mean_seconds);
    // Keeps the family out when neither clock's state is known; one side alone still gives its own
    // sample.
    if (r.local_clock_synchronized || r.reflector_clock_synchronized) {
        auto &clock = g.family("probe_clock_synchronized",
                               "1 when the clock's error estimate says it is synchronised, else 0.");
        if (r.local_clock_synchronized) {
            clock.Add({{"side", "local"}}).Set(*r.local_clock_synchronized ? 1 : 0);
        }
        if (r.reflector_clock_synchronized) {
            clock.Add({{"side", "reflector"}}).Set(*r.reflector_clock_synchronized ? 1 : 0);
        }
    }
    return g.text();
}
