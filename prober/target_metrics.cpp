#include "prober/target_metrics.h"

#include <mutex>

namespace {

constexpr std::array<const char *, 5> kDiscardReasons = {"wrong_source", "short", "unauthenticated", "implausible",
                                                         "unknown_sequence"};
constexpr std::array<const char *, 7> kAttemptResults = {"ok",           "refused",   "timeout", "unreachable",
                                                         "lookup_failed", "auth_failed", "closed"};
constexpr std::array<const char *, 2> kDirections = {"forward", "backward"};
constexpr std::array<const char *, 2> kSides = {"local", "reflector"};

static_assert(static_cast<std::size_t>(DiscardReason::kUnknownSequence) + 1 == kDiscardReasons.size());
static_assert(static_cast<std::size_t>(AttemptResult::kClosed) + 1 == kAttemptResults.size());
static_assert(static_cast<std::size_t>(HistogramKind::kRoundTripVariation) + 1 == 5);

prometheus::Labels base_labels(const TargetConfig &target) {
    prometheus::Labels labels(target.labels.begin(), target.labels.end());
    labels["target"] = target.name;
    labels["protocol"] = target.packets.protocol == Protocol::kStamp ? "stamp" : "twamp";
    return labels;
}

template <class T>
void remove(prometheus::Family<T> &family, T *&metric) {
    if (metric != nullptr) {
        family.Remove(metric);
        metric = nullptr;
    }
}

}  // namespace

prometheus::Labels TargetMetrics::with(const char *name, const char *value) const {
    Labels labels = labels_;
    labels[name] = value;
    return labels;
}

TargetMetrics::TargetMetrics(MetricsRegistry &registry, const TargetConfig &target)
    : registry_(registry), f_(registry.families()), labels_(base_labels(target)) {
    // One lock for them all, so that a scrape sees all of the target's
    // series or none.
    const std::lock_guard lock(registry.series_mutex());
    sent_ = &f_.packets_sent.Add(labels_);
    received_ = &f_.packets_received.Add(labels_);
    lost_round_trip_ = &f_.packets_lost.Add(with("direction", "round_trip"));
    late_ = &f_.packets_late.Add(labels_);
    duplicate_ = &f_.packets_duplicate.Add(labels_);
    sessions_started_ = &f_.sessions_started.Add(labels_);
    up_ = &f_.target_up.Add(labels_);
    split_known_ = &f_.loss_split_known.Add(labels_);
    for (std::size_t i = 0; i < kDiscardReasons.size(); ++i) {
        discarded_[i] = &f_.packets_discarded.Add(with("reason", kDiscardReasons[i]));
    }
    for (std::size_t i = 0; i < kDirections.size(); ++i) {
        negative_[i] = &f_.one_way_delay_negative.Add(with("direction", kDirections[i]));
    }
    for (std::size_t i = 0; i < kAttemptResults.size(); ++i) {
        attempts_[i] = &f_.session_attempts.Add(with("result", kAttemptResults[i]));
    }
    const std::array<prometheus::Family<prometheus::Histogram> *, 5> families = {
        &f_.round_trip, &f_.forward_delay, &f_.backward_delay, &f_.reflector_delay, &f_.round_trip_variation};
    for (const HistogramKind kind : target.histograms) {
        const auto index = static_cast<std::size_t>(kind);
        histograms_[index] = &families[index]->Add(labels_, target.buckets);
    }
    registry_.target_added();
}

TargetMetrics::~TargetMetrics() {
    const std::lock_guard lock(registry_.series_mutex());
    remove(f_.packets_sent, sent_);
    remove(f_.packets_received, received_);
    remove(f_.packets_lost, lost_round_trip_);
    remove(f_.packets_lost, lost_forward_series_);
    remove(f_.packets_lost, lost_backward_series_);
    remove(f_.packets_late, late_);
    remove(f_.packets_duplicate, duplicate_);
    for (prometheus::Counter *&counter : discarded_) {
        remove(f_.packets_discarded, counter);
    }
    for (prometheus::Counter *&counter : negative_) {
        remove(f_.one_way_delay_negative, counter);
    }
    remove(f_.sessions_started, sessions_started_);
    for (prometheus::Counter *&counter : attempts_) {
        remove(f_.session_attempts, counter);
    }
    const std::array<prometheus::Family<prometheus::Histogram> *, 5> families = {
        &f_.round_trip, &f_.forward_delay, &f_.backward_delay, &f_.reflector_delay, &f_.round_trip_variation};
    for (std::size_t i = 0; i < histograms_.size(); ++i) {
        remove(*families[i], histograms_[i]);
    }
    remove(f_.target_up, up_);
    remove(f_.loss_split_known, split_known_);
    for (std::size_t i = 0; i < kSides.size(); ++i) {
        remove(f_.clock_synchronized, synchronized_[i]);
        remove(f_.clock_error, clock_error_[i]);
    }
    remove(f_.session_start_time, session_start_);
    remove(f_.reflected_ttl, ttl_);
    registry_.target_removed();
}

void TargetMetrics::observe(HistogramKind kind, double seconds) {
    if (prometheus::Histogram *histogram = histograms_[static_cast<std::size_t>(kind)]) {
        histogram->Observe(seconds);
    }
}

void TargetMetrics::packet_sent() { sent_->Increment(); }

void TargetMetrics::packet_reflected(const ReflectedPacket &packet) {
    received_->Increment();
    observe(HistogramKind::kRoundTrip, packet.round_trip_seconds);
    observe(HistogramKind::kReflectorDelay, packet.reflector_delay_seconds);
    // RFC 3393 IPDV between consecutive reflected packets, taken absolute.
    if (previous_round_trip_) {
        const double change = packet.round_trip_seconds - *previous_round_trip_;
        observe(HistogramKind::kRoundTripVariation, change < 0 ? -change : change);
    }
    previous_round_trip_ = packet.round_trip_seconds;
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
            negative_[i]->Increment();
        } else {
            observe(one_way[i].second, *delay);
        }
    }
    if (packet.backward_ttl) {
        if (ttl_ == nullptr) {
            const std::lock_guard lock(registry_.series_mutex());
            ttl_ = &f_.reflected_ttl.Add(labels_);
        }
        ttl_->Set(*packet.backward_ttl);
    }
}

void TargetMetrics::packets_lost(uint64_t round_trip, uint64_t forward, uint64_t backward) {
    lost_round_trip_->Increment(static_cast<double>(round_trip));
    lost_forward_ += forward;
    lost_backward_ += backward;
    if (lost_forward_series_ != nullptr) {
        lost_forward_series_->Increment(static_cast<double>(forward));
        lost_backward_series_->Increment(static_cast<double>(backward));
    }
}

void TargetMetrics::packet_late() { late_->Increment(); }

void TargetMetrics::packet_duplicate() { duplicate_->Increment(); }

void TargetMetrics::packet_discarded(DiscardReason reason) {
    switch (reason) {
    case DiscardReason::kLate:
        packet_late();
        return;
    case DiscardReason::kDuplicate:
        packet_duplicate();
        return;
    default:
        discarded_[static_cast<std::size_t>(reason)]->Increment();
    }
}

void TargetMetrics::session_attempt(AttemptResult result) { attempts_[static_cast<std::size_t>(result)]->Increment(); }

void TargetMetrics::session_started(double unix_seconds) {
    sessions_started_->Increment();
    previous_round_trip_.reset();  // no variation across two sessions
    if (session_start_ == nullptr) {
        const std::lock_guard lock(registry_.series_mutex());
        session_start_ = &f_.session_start_time.Add(labels_);
    }
    session_start_->Set(unix_seconds);
}

void TargetMetrics::set_up(bool up) { up_->Set(up ? 1 : 0); }

void TargetMetrics::add_direction_series() {
    const std::lock_guard lock(registry_.series_mutex());
    lost_forward_series_ = &f_.packets_lost.Add(with("direction", "forward"));
    lost_backward_series_ = &f_.packets_lost.Add(with("direction", "backward"));
    lost_forward_series_->Increment(static_cast<double>(lost_forward_));
    lost_backward_series_->Increment(static_cast<double>(lost_backward_));
}

void TargetMetrics::remove_direction_series() {
    const std::lock_guard lock(registry_.series_mutex());
    remove(f_.packets_lost, lost_forward_series_);
    remove(f_.packets_lost, lost_backward_series_);
}

void TargetMetrics::set_loss_split_known(bool known) {
    split_known_->Set(known ? 1 : 0);
    if (known == split_known_now_) {
        return;
    }
    split_known_now_ = known;
    if (known) {
        add_direction_series();
    } else {
        remove_direction_series();
    }
}

void TargetMetrics::set_clock(ClockSide side, bool synchronized, double error_seconds) {
    const auto index = static_cast<std::size_t>(side);
    if (synchronized_[index] == nullptr) {
        const std::lock_guard lock(registry_.series_mutex());
        synchronized_[index] = &f_.clock_synchronized.Add(with("side", kSides[index]));
        clock_error_[index] = &f_.clock_error.Add(with("side", kSides[index]));
    }
    synchronized_[index]->Set(synchronized ? 1 : 0);
    clock_error_[index]->Set(error_seconds);
}
