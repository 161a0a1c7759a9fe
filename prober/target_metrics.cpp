/*
 * Turns the core's events into one target's figures. Each event changes the private figures_ and
 * then publishes them through the series shared with the registry, so a reader gets the state
 * after a whole event, not a half-made one. The constructor registers the series and the
 * destructor takes it out again.
 */
#include "prober/target_metrics.h"

#include <arpa/inet.h>

#include "common/address.h"
#include "prober/exposition_text.h"

namespace {

// Gives each histogram the target has one zero bucket per bound plus one for +Inf, so 3 bounds
// make 4 buckets. The others stay empty, which is how observe() knows to skip them.
TargetFigures initial_figures(const TargetSeries &series) {
    TargetFigures figures;
    for (std::size_t i = 0; i < kHistogramKinds; ++i) {
        if (series.histogram_present[i]) {
            figures.histograms[i].buckets.assign(series.bounds[i].size() + 1, 0);
        }
    }
    return figures;
}

}  // namespace

// figures_ is built from series_, so the members' declaration order matters. The first publish
// comes before add_target, so the series already has its buckets sized when the registry gets it.
TargetMetrics::TargetMetrics(MetricsRegistry &registry, const TargetConfig &target)
    : registry_(registry), series_(std::make_shared<TargetSeries>(target)), figures_(initial_figures(*series_)) {
    series_->figures.publish(figures_);
    registry_.add_target(series_);
}

TargetMetrics::~TargetMetrics() { registry_.remove_target(series_.get()); }

void TargetMetrics::observe(HistogramKind kind, double seconds) {
    const auto index = static_cast<std::size_t>(kind);
    HistogramCounts &histogram = figures_.histograms[index];
    if (histogram.present()) {
        histogram.observe(series_->bounds[index], seconds);
    }
}

void TargetMetrics::packet_sent() {
    ++figures_.sent;
    publish();
}

// Publishes once at the end, so the received count and the histograms of one packet appear
// together.
void TargetMetrics::packet_reflected(const ReflectedPacket &packet) {
    ++figures_.received;
    observe(HistogramKind::kRoundTrip, packet.round_trip_seconds);
    observe(HistogramKind::kReflectorDelay, packet.reflector_delay_seconds);
    // RFC 3393 IPDV between consecutive reflected packets, taken absolute.
    if (previous_round_trip_) {
        // Round trips of 20 ms and then 17 ms give a change of -3 ms, observed as 3 ms. The first
        // packet of a session has no predecessor and adds nothing.
        const double change = packet.round_trip_seconds - *previous_round_trip_;
        observe(HistogramKind::kRoundTripVariation, change < 0 ? -change : change);
    }
    previous_round_trip_ = packet.round_trip_seconds;
    // The order is forward, then backward, since the index also picks the counter in
    // figures_.negative.
    const std::array<std::pair<const std::optional<double> *, HistogramKind>, 2> one_way = {
        {{&packet.forward_delay_seconds, HistogramKind::kForwardDelay},
         {&packet.backward_delay_seconds, HistogramKind::kBackwardDelay}}};
    for (std::size_t i = 0; i < one_way.size(); ++i) {
        const std::optional<double> &delay = *one_way[i].first;
        if (!delay) {
            continue;
        }
        // A negative delay is a clock offset, not a delay: a histogram
        // cannot hold it (its sum would go down), so it is only counted.
        if (*delay < 0) {
            ++figures_.negative[i];
        } else {
            observe(one_way[i].second, *delay);
        }
    }
    // A reflection without a TTL leaves the last known one in place.
    if (packet.backward_ttl) {
        figures_.reflected_ttl = packet.backward_ttl;
    }
    publish();
}

void TargetMetrics::packets_lost(uint64_t forward, uint64_t backward, uint64_t unknown) {
    figures_.lost[0] += forward;
    figures_.lost[1] += backward;
    figures_.lost[2] += unknown;
    publish();
}

void TargetMetrics::packet_late() {
    ++figures_.late;
    publish();
}

void TargetMetrics::packet_duplicate() {
    ++figures_.duplicate;
    publish();
}

// Late and duplicate have counters of their own and lie outside the discarded array, so they must
// not reach the indexing in the default case. Their methods publish by themselves.
void TargetMetrics::packet_discarded(DiscardReason reason) {
    switch (reason) {
    case DiscardReason::kLate:
        packet_late();
        return;
    case DiscardReason::kDuplicate:
        packet_duplicate();
        return;
    default:
        ++figures_.discarded[static_cast<std::size_t>(reason)];
        publish();
    }
}

// Each group of facts is taken only when its leading field is present, so a reply that lacks one
// keeps the values of an earlier reply.
void TargetMetrics::stamp_reply(const StampReplyFacts &facts) {
    if (facts.nat_detected) {
        figures_.nat_detected = facts.nat_detected;
        char address[kAddressTextLength];
        address_text(facts.seen_source, address);
        // Works on a copy, so the target's base labels stay without the address and port, which
        // can change from reply to reply.
        std::map<std::string, std::string> labels = series_->base;
        labels["address"] = address;
        labels["port"] = std::to_string(ntohs(address_port(facts.seen_source)));
        figures_.seen_source_labels = label_text(labels);
    }
    if (facts.forward_dscp) {
        // Both directions are replaced together: an absent backward value clears the old one
        // rather than pairing it with a newer forward value.
        figures_.dscp = {facts.forward_dscp, facts.backward_dscp};
    }
    if (facts.direct_forward_lost) {
        figures_.counted_lost = {facts.direct_forward_lost, facts.direct_backward_lost};
    }
    if (facts.follow_up_backward_delay_seconds) {
        figures_.follow_up_backward_sum += *facts.follow_up_backward_delay_seconds;
        ++figures_.follow_up_backward_count;
    }
    publish();
}

void TargetMetrics::session_attempt(AttemptResult result) {
    ++figures_.attempts[static_cast<std::size_t>(result)];
    publish();
}

// Only what belongs to one session is reset; the counters and histograms run on across sessions.
void TargetMetrics::session_started(double unix_seconds) {
    ++figures_.sessions_started;
    previous_round_trip_.reset();  // no variation across two sessions
    figures_.session_start_seconds = unix_seconds;
    figures_.counted_lost = {};  // the reflector's counters count anew in each session
    publish();
}

void TargetMetrics::set_up(bool up) {
    figures_.up = up;
    publish();
}

void TargetMetrics::set_loss_split_known(bool known) {
    figures_.split_known = known;
    publish();
}

void TargetMetrics::set_clock(ClockSide side, bool synchronized, double error_seconds) {
    const auto index = static_cast<std::size_t>(side);
    // An absent optional equals neither true nor false, so the first call for a side is published
    // even when it says false with an error of 0.
    if (figures_.synchronized[index] == synchronized && figures_.clock_error_seconds[index] == error_seconds) {
        return;  // every reflection tells it again
    }
    figures_.synchronized[index] = synchronized;
    figures_.clock_error_seconds[index] = error_seconds;
    publish();
}
