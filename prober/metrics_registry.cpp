/*
 * Gathers the prober's figures and writes them out as one page in Prometheus's text format. A
 * TargetSeries renders its target's label text once, at construction, and carries the figures
 * published for that target. A scrape enters at write_exposition, which holds the scrape lock
 * throughout, while write_targets copies the target list, reads each target's figures once and
 * writes them family by family. The send-lag histogram follows, and last come the metrics kept in
 * the Prometheus library's own registry, together with the process metrics. Adding or removing a
 * target takes only the list's lock, so it waits for a scrape no longer than the copying of that
 * list.
 */
#include "prober/metrics_registry.h"

#include <algorithm>
#include <functional>

#include <prometheus/text_serializer.h>

#include "common/version.h"
#include "prober/exposition_text.h"
#include "prober/target_observer.h"

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;

// Label values by position: entry i names element i of the matching array in TargetFigures, so the
// order here has to follow the order of those counters. A list with too few strings still compiles
// and leaves null pointers at its end, so a larger count needs its new text here as well.
constexpr std::array<const char *, kLossDirections> kLossDirectionNames = {"forward", "backward", "unknown"};
constexpr std::array<const char *, kDiscardReasons> kDiscardReasonNames = {
    "wrong_source", "short", "unauthenticated", "implausible", "unknown_sequence"};
// "ok" has to stay first: write_targets writes result 0 even while it is zero, and the other
// results only once they have happened.
constexpr std::array<const char *, kAttemptResults> kAttemptResultNames = {
    "ok", "refused", "timeout", "unreachable", "lookup_failed", "auth_failed", "closed"};
// Index 0 is forward and index 1 backward for the negative-delay, DSCP and reflector-counted loss
// figures alike, since all three use the label texts built from this pair.
constexpr std::array<const char *, 2> kOneWayNames = {"forward", "backward"};
constexpr std::array<const char *, 2> kSideNames = {"local", "reflector"};

// Name and help of one histogram family, kept in a table so that a single loop in write_targets
// can write them all.
struct HistogramFamily {
    const char *name;
    const char *help;
};
// By HistogramKind.
constexpr std::array<HistogramFamily, kHistogramKinds> kHistogramFamilies = {{
    {"pathecho_round_trip_seconds",
     "Round-trip time of the reflected packets: the reflection's receipt minus the packet's send (T4 - T1), the "
     "reflector's delay included."},
    {"pathecho_forward_delay_seconds", "One-way delay from the prober to the reflector."},
    {"pathecho_backward_delay_seconds", "One-way delay from the reflector back to the prober."},
    {"pathecho_reflector_delay_seconds", "Time from the reflector's receipt of a packet to its reply."},
    {"pathecho_round_trip_variation_seconds", "Absolute difference of consecutive round trips (RFC 3393 IPDV)."},
}};
// These three checks tie each array size to the last enumerator, so a value appended to an enum
// without raising its count stops the build. They do not notice two enumerators changing places,
// which would put figures under the wrong name.
static_assert(static_cast<std::size_t>(HistogramKind::kRoundTripVariation) + 1 == kHistogramKinds);
static_assert(static_cast<std::size_t>(DiscardReason::kUnknownSequence) + 1 == kDiscardReasons);
static_assert(static_cast<std::size_t>(AttemptResult::kClosed) + 1 == kAttemptResults);

// Registers a gauge family that has no series yet; the caller adds them. The registry owns the
// family, so the reference is good for as long as the registry lives.
prometheus::Family<prometheus::Gauge> &gauge(prometheus::Registry &r, const char *name, const char *help) {
    return BuildGauge().Name(name).Help(help).Register(r);
}

// Renders the bucket bounds once, so that a scrape only appends ready text. The result is one
// longer than `bounds`: two bounds give three texts, and no bounds give "+Inf" alone.
std::vector<std::string> le_texts(const std::vector<double> &bounds) {
    std::vector<std::string> texts;
    for (const double bound : bounds) {
        texts.push_back(number_text(bound));
    }
    // The format requires a +Inf bucket in every histogram; it also gives the counts vector's
    // extra last bucket its label.
    texts.push_back("+Inf");
    return texts;
}

// The configured labels go in first and the prober's own are assigned over them, so a configured
// label called "target" or "protocol" is replaced and cannot produce a duplicate label name.
prometheus::Labels base_labels(const TargetConfig &target) {
    prometheus::Labels labels(target.labels.begin(), target.labels.end());
    labels["target"] = target.name;
    labels["protocol"] = target.packets.protocol == Protocol::kStamp ? "stamp" : "twamp";
    return labels;
}

// Turns per-bucket counts into the cumulative ones the format wants. Counts of 2, 0 and 3 under
// two bounds are written as 2, 2 and, for +Inf, 5. The loop runs over the counts, so `le` needs at
// least as many entries as counts.buckets.
void append_histogram(std::string *out, std::string_view name, std::string_view labels,
                      const std::vector<std::string> &le, const HistogramCounts &counts) {
    uint64_t cumulative = 0;
    for (std::size_t i = 0; i < counts.buckets.size(); ++i) {
        cumulative += counts.buckets[i];
        append_bucket(out, name, labels, le[i], cumulative);
    }
    const std::string base(name);
    // The sum and count are stored figures, not derived from the buckets, so they are written even
    // for a histogram whose bucket list is empty.
    append_sample(out, base + "_sum", labels, counts.sum);
    append_sample(out, base + "_count", labels, counts.count);
}

// One target's series and the figures of this scrape.
struct Snapshot {
    // Both pointers are borrowed: the shared_ptr copies held by write_targets must outlive the
    // snapshots.
    const TargetSeries *series;
    const TargetFigures *figures;
};

}  // namespace

// The bounds are in seconds, so 10e-6 is ten microseconds.
std::vector<double> send_lag_buckets() { return doubling_buckets(10e-6, 16); }

// Label texts are built here and only read afterwards by a scrape. They stay as they are for the
// life of the series, so a target whose labels change needs a new TargetSeries.
TargetSeries::TargetSeries(const TargetConfig &target)
    : figures(TargetFigures{}) {
    base = base_labels(target);
    labels = label_text(base);
    for (std::size_t i = 0; i < kLossDirections; ++i) {
        lost_labels[i] = label_text(base, "direction", kLossDirectionNames[i]);
    }
    for (std::size_t i = 0; i < kDiscardReasons; ++i) {
        discarded_labels[i] = label_text(base, "reason", kDiscardReasonNames[i]);
    }
    for (std::size_t i = 0; i < 2; ++i) {
        // Two pairs share this loop: forward and backward for the delays, local and reflector for
        // the two clocks.
        negative_labels[i] = label_text(base, "direction", kOneWayNames[i]);
        side_labels[i] = label_text(base, "side", kSideNames[i]);
    }
    for (std::size_t i = 0; i < kAttemptResults; ++i) {
        attempt_labels[i] = label_text(base, "result", kAttemptResultNames[i]);
    }
    // The kind's number is the index into histogram_present, bounds and le, and the same number
    // picks the family in kHistogramFamilies. A kind listed twice just fills the same entries
    // again.
    for (const HistogramKind kind : target.histograms) {
        const auto i = static_cast<std::size_t>(kind);
        histogram_present[i] = true;
        bounds[i] = target.buckets;
        le[i] = le_texts(bounds[i]);
    }
    // The one-way delays are always there: with the target's buckets where
    // `histograms` lists them, else their sum and count alone (the mean
    // delay each way).
    for (const HistogramKind kind : {HistogramKind::kForwardDelay, HistogramKind::kBackwardDelay}) {
        const auto i = static_cast<std::size_t>(kind);
        if (!histogram_present[i]) {
            histogram_present[i] = true;
            // No bounds were set for this kind, so its only bucket text is "+Inf".
            le[i] = le_texts(bounds[i]);
        }
    }
}

// Members are initialised in the order the class declares them, not the order written here.
// registry_ must therefore be declared before the metrics built from it, and send_lag_bounds_,
// which has no entry in this list, before send_lag_le_ and send_lag_published_, which take their
// sizes from it.
MetricsRegistry::MetricsRegistry()
    : registry_(std::make_shared<prometheus::Registry>()),
      targets_(gauge(*registry_, "pathecho_targets", "Continuous targets configured.").Add({})),
      reload_successful_(gauge(*registry_, "pathecho_config_last_reload_successful",
                               "1 when the last load of the configuration file succeeded, else 0.")
                             .Add({})),
      reload_time_(gauge(*registry_, "pathecho_config_last_reload_success_timestamp_seconds",
                         "When the configuration was last loaded successfully, since the Unix epoch.")
                       .Add({})),
      probes_rejected_(BuildCounter()
                           .Name("pathecho_probes_rejected_total")
                           .Help("/probe requests answered 503 because the most allowed at once were running.")
                           .Register(*registry_)
                           .Add({})),
      probes_refused_(BuildCounter()
                          .Name("pathecho_probes_refused_total")
                          .Help("/probe requests answered 403, by reason (target_not_allowed: not in "
                                "probe: allowed_targets).")
                          .Register(*registry_)),
      target_info_(gauge(*registry_, "pathecho_target_info",
                         "Always 1, labelled with the target's host, the address last looked up, port, protocol "
                         "and mode.")),
      last_failure_(gauge(*registry_, "pathecho_last_failure_info",
                          "Always 1, labelled with the reason of the target's last failed attempt to set up a "
                          "session.")),
      send_lag_le_(le_texts(send_lag_bounds_)),
      send_lag_published_(HistogramCounts{std::vector<uint64_t>(send_lag_bounds_.size() + 1, 0), 0, 0}) {
    gauge(*registry_, "pathecho_build_info", "Always 1, labelled with the prober's version.")
        .Add({{"version", kPathechoVersion}})
        .Set(1);
    // One bucket more than there are bounds, for observations above the last one; this matches the
    // length of send_lag_le_ and of the histogram published at the start.
    send_lag_.buckets.assign(send_lag_bounds_.size() + 1, 0);
    // Adding the series now exports it as 0 before the first refusal, so a rate or an increase
    // over it has a starting point.
    probes_refused_.Add({{"reason", "target_not_allowed"}});
}

// Shares ownership of the series with the caller. From the next copy of the list onwards, scrapes
// include the target, with the empty figures it was constructed with until others are published.
void MetricsRegistry::add_target(std::shared_ptr<TargetSeries> series) {
    {
        const std::lock_guard lock(targets_mutex_);
        series_.push_back(std::move(series));
    }
    targets_.Increment();
}

// Finds the series by address, not by name or labels, so an old series can be removed while a new
// one for the same target is already listed.
void MetricsRegistry::remove_target(const TargetSeries *series) {
    {
        const std::lock_guard lock(targets_mutex_);
        const auto found =
            std::find_if(series_.begin(), series_.end(), [series](const auto &s) { return s.get() == series; });
        if (found != series_.end()) {
            series_.erase(found);
        }
    }
    targets_.Decrement();
}

// Observations are added to send_lag_, which scrapes do not touch; they read send_lag_published_
// instead. Publishing after each observation keeps the exported histogram current, and nothing
// here makes two callers take turns.
void MetricsRegistry::observe_send_lag(double seconds) {
    send_lag_.observe(send_lag_bounds_, seconds);
    send_lag_published_.publish(send_lag_);
}

// A failed load clears the success gauge but leaves the time alone. After a success at 1000 and a
// failure at 2000 the page shows 0 and 1000, which tells how old the running configuration is.
void MetricsRegistry::config_reloaded(bool successful, double unix_seconds) {
    reload_successful_.Set(successful ? 1 : 0);
    if (successful) {
        reload_time_.Set(unix_seconds);
    }
}

void MetricsRegistry::probe_rejected() { probes_rejected_.Increment(); }

// Add returns the existing counter when the labels are already known, so repeated refusals for one
// reason count in one series. A new reason creates a new series, so reasons should come from a
// small fixed set.
void MetricsRegistry::probe_refused(const std::string &reason) { probes_refused_.Add({{"reason", reason}}).Increment(); }

// Takes no scrape lock itself: write_exposition holds it around the call, and so around every use
// of the figures read below.
void MetricsRegistry::write_targets(std::string *out) const {
    // The list is copied under its lock (the loop adds and removes under
    // it); a target removed meanwhile stays alive in this copy.
    std::vector<std::shared_ptr<TargetSeries>> series;
    {
        const std::lock_guard lock(targets_mutex_);
        series = series_;
    }
    std::vector<Snapshot> targets;
    targets.reserve(series.size());
    for (const auto &s : series) {
        // Each target's figures are read once per scrape and used for all families, so that the
        // sent, received and lost counts of one page come from the same reading.
        targets.push_back({s.get(), &s->figures.read()});
    }
    // Each family's samples together, as the format asks.
    const auto family = [&](const char *name, const char *type, const char *help,
                            const std::function<void(const Snapshot &)> &write) {
        // The header is written even when no target has a sample for the family, so the page names
        // every family from the start.
        append_family_header(out, name, type, help);
        for (const Snapshot &t : targets) {
            write(t);
        }
    };
    // The pointer to member chooses the figure, which lets plain counters share one body.
    // Capturing the parameters by reference works because `family` calls its writer before it
    // returns and does not keep it.
    const auto counter = [&](const char *name, const char *help, uint64_t TargetFigures::*field) {
        family(name, "counter", help, [&](const Snapshot &t) { append_sample(out, name, t.series->labels, t.figures->*field); });
    };
    counter("pathecho_packets_sent_total", "Test packets sent to the target.", &TargetFigures::sent);
    counter("pathecho_packets_received_total", "Reflections matched to a packet sent, within its timeout.",
            &TargetFigures::received);
    family("pathecho_packets_lost_total", "counter",
           "Packets without a reflection within their timeout, each counted once by the direction it was lost in: "
           "forward (towards the reflector), backward (on the way back), or unknown (the reflector's numbers cannot "
           "tell).",
           [&](const Snapshot &t) {
               // All directions are written, zeros included, unlike the rare counters below.
               for (std::size_t i = 0; i < kLossDirections; ++i) {
                   append_sample(out, "pathecho_packets_lost_total", t.series->lost_labels[i], t.figures->lost[i]);
               }
           });
    // Rare events: a series appears with its first event.
    const auto rare_counter = [&](const char *name, const char *help, uint64_t TargetFigures::*field) {
        family(name, "counter", help, [&](const Snapshot &t) {
            if (t.figures->*field != 0) {
                append_sample(out, name, t.series->labels, t.figures->*field);
            }
        });
    };
    rare_counter("pathecho_packets_late_total", "Reflections that came after their packet was counted lost.",
                 &TargetFigures::late);
    rare_counter("pathecho_packets_duplicate_total", "Further reflections of a packet already matched.",
                 &TargetFigures::duplicate);
    family("pathecho_packets_discarded_total", "counter", "Datagrams on the target's test socket that were not used.",
           [&](const Snapshot &t) {
               for (std::size_t i = 0; i < kDiscardReasons; ++i) {
                   if (t.figures->discarded[i] != 0) {
                       append_sample(out, "pathecho_packets_discarded_total", t.series->discarded_labels[i],
                                     t.figures->discarded[i]);
                   }
               }
           });
    family("pathecho_one_way_delay_negative_total", "counter",
           "One-way delays below zero (clocks apart), counted here and not observed.", [&](const Snapshot &t) {
               for (std::size_t i = 0; i < 2; ++i) {
                   if (t.figures->negative[i] != 0) {
                       append_sample(out, "pathecho_one_way_delay_negative_total", t.series->negative_labels[i],
                                     t.figures->negative[i]);
                   }
               }
           });
    counter("pathecho_sessions_started_total", "Test sessions started with the target.",
            &TargetFigures::sessions_started);
    family("pathecho_session_attempts_total", "counter", "Attempts to set up a test session, by outcome.",
           [&](const Snapshot &t) {
               for (std::size_t i = 0; i < kAttemptResults; ++i) {
                   // The "ok" series is present from the first scrape, so a target that has never
                   // connected shows 0 successes and not a missing series.
                   if (i == 0 || t.figures->attempts[i] != 0) {
                       append_sample(out, "pathecho_session_attempts_total", t.series->attempt_labels[i],
                                     t.figures->attempts[i]);
                   }
               }
           });
    for (std::size_t k = 0; k < kHistogramKinds; ++k) {
        family(kHistogramFamilies[k].name, "histogram", kHistogramFamilies[k].help, [&](const Snapshot &t) {
            // A target without this histogram is left out altogether, which a reader can tell from
            // one that has it but no observations yet.
            if (t.series->histogram_present[k]) {
                append_histogram(out, kHistogramFamilies[k].name, t.series->labels, t.series->le[k],
                                 t.figures->histograms[k]);
            }
        });
    }
    family("pathecho_target_up", "gauge", "1 while the session runs and one of the last 10 packets was reflected, else 0.",
           [&](const Snapshot &t) { append_sample(out, "pathecho_target_up", t.series->labels, uint64_t{t.figures->up}); });
    family("pathecho_loss_split_known", "gauge",
           "1 while the reflector's sequence numbers split the loss into forward and backward, else 0.",
           [&](const Snapshot &t) {
               append_sample(out, "pathecho_loss_split_known", t.series->labels, uint64_t{t.figures->split_known});
           });
    family("pathecho_clock_synchronized", "gauge", "1 while the clock's error estimate says it is synchronised, else 0.",
           [&](const Snapshot &t) {
               for (std::size_t i = 0; i < 2; ++i) {
                   // Tests whether the state is known, not whether it is true: an unsynchronised
                   // clock is written as 0, an unknown one not at all.
                   if (t.figures->synchronized[i]) {
                       append_sample(out, "pathecho_clock_synchronized", t.series->side_labels[i],
                                     uint64_t{*t.figures->synchronized[i]});
                   }
               }
           });
    family("pathecho_clock_error_seconds", "gauge", "The clock's error estimate.", [&](const Snapshot &t) {
        for (std::size_t i = 0; i < 2; ++i) {
            // Uses the same test as the family above, so an error estimate appears only for a side
            // whose synchronisation state is known, and the default figure is not exported as a
            // real zero.
            if (t.figures->synchronized[i]) {
                append_sample(out, "pathecho_clock_error_seconds", t.series->side_labels[i],
                              t.figures->clock_error_seconds[i]);
            }
        }
    });
    family("pathecho_session_start_time_seconds", "gauge", "When the current session started, since the Unix epoch.",
           [&](const Snapshot &t) {
               if (t.figures->session_start_seconds) {
                   append_sample(out, "pathecho_session_start_time_seconds", t.series->labels,
                                 *t.figures->session_start_seconds);
               }
           });
    family("pathecho_reflected_ttl", "gauge", "The TTL (hop limit) the last reflection arrived with.",
           [&](const Snapshot &t) {
               if (t.figures->reflected_ttl) {
                   append_sample(out, "pathecho_reflected_ttl", t.series->labels, uint64_t{*t.figures->reflected_ttl});
               }
           });
    // STAMP targets with tlvs: each series appears with the first answer.
    family("pathecho_nat_detected", "gauge",
           "1 when the source address or port the reflector saw differs from the prober's own (a NAT on the path), "
           "else 0 (STAMP Location TLV).",
           [&](const Snapshot &t) {
               if (t.figures->nat_detected) {
                   append_sample(out, "pathecho_nat_detected", t.series->labels, uint64_t{*t.figures->nat_detected});
               }
           });
    family("pathecho_reflector_seen_source_info", "gauge",
           "Always 1, labelled with the source address and port the reflector saw (STAMP Location TLV).",
           [&](const Snapshot &t) {
               // These labels come from the figures and not from the series because the address
               // and port are learnt while running. When they change, the next scrape writes a
               // sample with the new labels and the old one is gone from the page.
               if (!t.figures->seen_source_labels.empty()) {
                   append_sample(out, "pathecho_reflector_seen_source_info", t.figures->seen_source_labels, uint64_t{1});
               }
           });
    family("pathecho_dscp_received", "gauge",
           "The DSCP the last packet reached the reflector with (forward) and the one its reply came back with "
           "(backward) (STAMP Class of Service TLV).",
           [&](const Snapshot &t) {
               for (std::size_t i = 0; i < 2; ++i) {
                   // A DSCP of 0 is a valid reading and is written; only a direction without a
                   // reading is skipped.
                   if (t.figures->dscp[i]) {
                       append_sample(out, "pathecho_dscp_received", t.series->negative_labels[i],
                                     uint64_t{*t.figures->dscp[i]});
                   }
               }
           });
    family("pathecho_reflector_counted_lost_packets", "gauge",
           "Packets lost each way in the current session by the reflector's own counters (STAMP Direct Measurement "
           "TLV), beside the sequence-number figures.",
           [&](const Snapshot &t) {
               for (std::size_t i = 0; i < 2; ++i) {
                   if (t.figures->counted_lost[i]) {
                       append_sample(out, "pathecho_reflector_counted_lost_packets", t.series->negative_labels[i],
                                     uint64_t{*t.figures->counted_lost[i]});
                   }
               }
           });
    // A summary without quantiles: only the sum and count are written, enough for a mean. A sum of
    // 0.6 over a count of 30 is 0.02 seconds.
    family("pathecho_follow_up_backward_delay_seconds", "summary",
           "One-way delay back from the reflector, from the time the reflector says each reply really left (STAMP "
           "Follow-Up Telemetry TLV).",
           [&](const Snapshot &t) {
               if (t.figures->follow_up_backward_count != 0) {
                   append_sample(out, "pathecho_follow_up_backward_delay_seconds_sum", t.series->labels,
                                 t.figures->follow_up_backward_sum);
                   append_sample(out, "pathecho_follow_up_backward_delay_seconds_count", t.series->labels,
                                 t.figures->follow_up_backward_count);
               }
           });
}

// Appends to `out` without clearing it. The lock lets one scrape run at a time, covering every use
// of what the read() calls return. It is taken before the target list's lock, and code that needs
// both must keep that order.
void MetricsRegistry::write_exposition(std::string *out) const {
    const std::lock_guard scrape(scrape_mutex_);
    write_targets(out);
    append_family_header(out, "pathecho_send_lag_seconds", "histogram",
                         "Time from a packet's scheduled send to its actual send, over all targets.");
    // The histogram covers all targets together, so its label text is empty.
    append_histogram(out, "pathecho_send_lag_seconds", "", send_lag_le_, send_lag_published_.read());
    // The library's metrics are collected as one list, with the process metrics moved in behind
    // them, and serialised in a single pass after the text written by hand. A family name must
    // therefore not be used in both places, or the page would declare it twice.
    std::vector<prometheus::MetricFamily> families = registry_->Collect();
    for (prometheus::MetricFamily &family : process_.Collect()) {
        families.push_back(std::move(family));
    }
    *out += prometheus::TextSerializer().Serialize(families);
}

// The same page as a string of its own, for callers without a buffer to append to.
std::string MetricsRegistry::serialize() const {
    std::string text;
    write_exposition(&text);
    return text;
}
