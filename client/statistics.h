// Latency and jitter of the reflected packets of one test session: streamed
// in constant memory, plus (verbose only) one entry per reflected packet for
// the per-packet list. Pure: the lines are returned, not printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RoundTripSample {
    uint32_t packet;   // j, the packet's number in the session
    double rtt_msec;
};

class RoundTripStatistics {
public:
    explicit RoundTripStatistics(bool keep_samples) : keep_samples_(keep_samples) {}

    // The round trip of a reflected packet; lost packets are not added.
    void add(uint32_t packet, double rtt_msec);

    // Figures with no sample are a quiet NaN.
    double latency_min() const;
    double latency_avr() const;
    double latency_max() const;
    // Population standard deviation of the round trips (Welford's update).
    double latency_stddev() const;
    // Jitter: mean absolute difference of consecutive reflected round trips.
    double jitter_min() const;
    double jitter_avr() const;
    double jitter_max() const;

    const std::vector<RoundTripSample> &samples() const { return samples_; }

private:
    bool keep_samples_;
    uint64_t count_ = 0;
    double latency_total_ = 0.0;
    double latency_min_ = 0.0;
    double latency_max_ = 0.0;
    double previous_ = 0.0;
    double welford_mean_ = 0.0;
    double welford_m2_ = 0.0;
    double delay_total_ = 0.0;
    double jitter_min_ = 0.0;
    double jitter_max_ = 0.0;
    std::vector<RoundTripSample> samples_;
};

// "latency min/avr/max ..." and "jitter  min/avr/max ..." lines; a figure
// with no sample (no reflection; jitter of a single one) shows "-".
std::string latency_line(const RoundTripStatistics &stats);
std::string jitter_line(const RoundTripStatistics &stats);

// One "j\trtt\tdiff" line per reflected packet; diff is the absolute
// difference to the next reflected packet's round trip, 0.00 on the last.
std::string debug_metrics_lines(const RoundTripStatistics &stats);
