// One target's figures as the event loop keeps them and a scrape reads
// them: plain counts and values, copied whole from one to the other
// (Published), so that every series of a target in one scrape comes from
// the same moment.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A histogram's observations: one count per bucket (each bound, then
// +Inf), not cumulative; empty when the target has no such histogram.
struct HistogramCounts {
    std::vector<uint64_t> buckets;
    double sum = 0;
    uint64_t count = 0;

    bool present() const { return !buckets.empty(); }
    // `bounds` are the histogram's, increasing; buckets.size() is one more.
    void observe(const std::vector<double> &bounds, double value) {
        const auto at = std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin();
        ++buckets[static_cast<std::size_t>(at)];
        sum += value;
        ++count;
    }
};

inline constexpr std::size_t kHistogramKinds = 5;  // HistogramKind
inline constexpr std::size_t kDiscardReasons = 5;  // DiscardReason before kLate (late and duplicate have their own)
inline constexpr std::size_t kAttemptResults = 7;  // AttemptResult
inline constexpr std::size_t kLossDirections = 3;  // forward, backward, unknown

struct TargetFigures {
    uint64_t sent = 0;
    uint64_t received = 0;
    std::array<uint64_t, kLossDirections> lost{};
    uint64_t late = 0;
    uint64_t duplicate = 0;
    std::array<uint64_t, kDiscardReasons> discarded{};
    std::array<uint64_t, 2> negative{};  // forward, backward
    uint64_t sessions_started = 0;
    std::array<uint64_t, kAttemptResults> attempts{};
    std::array<HistogramCounts, kHistogramKinds> histograms;
    bool up = false;
    bool split_known = false;
    std::array<std::optional<bool>, 2> synchronized;  // by ClockSide; absent until known
    std::array<double, 2> clock_error_seconds{};
    std::optional<double> session_start_seconds;
    std::optional<uint8_t> reflected_ttl;
    // STAMP targets that ask for TLVs: the latest answers.
    std::optional<bool> nat_detected;                       // location
    std::string seen_source_labels;                         // location: its info series' labels
    std::array<std::optional<uint8_t>, 2> dscp;             // cos: forward (at the reflector), backward
    std::array<std::optional<uint32_t>, 2> counted_lost;    // direct: forward, backward, this session
    double follow_up_backward_sum = 0;                      // follow-up: backward delays by its times
    uint64_t follow_up_backward_count = 0;
};
