/*
 * Keeps running figures of round-trip times and formats them as lines of text. Each add() updates
 * the extremes, the totals and Welford's mean and sum of squares, so the averages and the
 * deviation need no stored samples. Jitter is the absolute difference between consecutive samples,
 * so the order of add() calls matters and n samples give n - 1 differences. A getter without
 * enough samples returns NaN, which figure() prints as "-".
 */
#include "client/statistics.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace {

constexpr double kNoSample = std::numeric_limits<double>::quiet_NaN();

// A figure in six columns with two decimals; one with no sample is "-".
std::string figure(double value) {
    char text[48];
    if (std::isnan(value)) {
        snprintf(text, sizeof text, " %6s", "-");
    } else {
        // Six is a minimum width: 1234.56 takes seven columns and shifts the rest of the line.
        snprintf(text, sizeof text, " %6.2lf", value);
    }
    return text;
}

std::string format_line(const char *prefix, double a, double b, double c) {
    return prefix + figure(a) + figure(b) + figure(c) + "\n";
}

}  // namespace

void RoundTripStatistics::add(uint32_t packet, double rtt_msec) {
    if (count_ == 0) {
        latency_min_ = latency_max_ = rtt_msec;
    } else {
        // The difference needs the preceding sample, so previous_ is replaced only further down.
        const double difference = std::fabs(previous_ - rtt_msec);
        if (count_ == 1) {
            jitter_min_ = jitter_max_ = difference;
        } else {
            jitter_min_ = std::fmin(jitter_min_, difference);
            jitter_max_ = std::fmax(jitter_max_, difference);
        }
        delay_total_ += difference;
        latency_min_ = std::fmin(latency_min_, rtt_msec);
        latency_max_ = std::fmax(latency_max_, rtt_msec);
    }
    latency_total_ += rtt_msec;
    previous_ = rtt_msec;
    ++count_;
    // count_ must already include this sample. For 10, 14, 12 the mean goes 10, 12, 12 and the sum
    // of squares 0, 8, 8.
    const double step = rtt_msec - welford_mean_;
    welford_mean_ += step / static_cast<double>(count_);
    welford_m2_ += step * (rtt_msec - welford_mean_);
    if (keep_samples_) {
        samples_.push_back({packet, rtt_msec});
    }
}

double RoundTripStatistics::latency_min() const { return count_ > 0 ? latency_min_ : kNoSample; }
double RoundTripStatistics::latency_max() const { return count_ > 0 ? latency_max_ : kNoSample; }
double RoundTripStatistics::latency_avr() const {
    return count_ > 0 ? latency_total_ / static_cast<double>(count_) : kNoSample;
}
double RoundTripStatistics::latency_stddev() const {
    // Divides by n, not n - 1: 10, 14, 12 gives sqrt(8 / 3), about 1.63, and a single sample gives
    // 0.
    return count_ > 0 ? std::sqrt(welford_m2_ / static_cast<double>(count_)) : kNoSample;
}
double RoundTripStatistics::jitter_min() const { return count_ > 1 ? jitter_min_ : kNoSample; }
double RoundTripStatistics::jitter_max() const { return count_ > 1 ? jitter_max_ : kNoSample; }
double RoundTripStatistics::jitter_avr() const {
    // For 10, 14, 12 the differences are 4 and 2, so the average is 6 / 2 = 3.
    return count_ > 1 ? delay_total_ / static_cast<double>(count_ - 1) : kNoSample;
}

std::string latency_line(const RoundTripStatistics &stats) {
    return format_line("latency min/avr/max", stats.latency_min(), stats.latency_avr(), stats.latency_max());
}

std::string jitter_line(const RoundTripStatistics &stats) {
    return format_line("jitter  min/avr/max", stats.jitter_min(), stats.jitter_avr(), stats.jitter_max());
}

std::string debug_metrics_lines(const RoundTripStatistics &stats) {
    const std::vector<RoundTripSample> &samples = stats.samples();
    std::string lines;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Each line shows the difference to the sample after it; the last has none and prints
        // 0.00.
        const double next_difference =
            i + 1 < samples.size() ? std::fabs(samples[i].rtt_msec - samples[i + 1].rtt_msec) : 0.0;
        char line[96];
        snprintf(line, sizeof line, "%u\t%.2f\t%.2f\n", samples[i].packet, samples[i].rtt_msec, next_difference);
        lines += line;
    }
    return lines;
}
