// Bounds on how often the reflector writes to its log, so that a flood of
// datagrams cannot fill it: a cap on lines per second with the rest summed
// up, and counts reported at most once a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

// At most `lines_per_second` lines in each one-second window; the lines held
// back are summed up once the window has passed.
class LineRateLimit {
public:
    using time_point = std::chrono::steady_clock::time_point;

    explicit LineRateLimit(uint32_t lines_per_second) : per_second_(lines_per_second) {}

    // True when a line may be written at `now`; false when it is held back
    // (and counted for the summary).
    bool admit(time_point now);

    // The lines held back in windows that have ended by `now`, once: the
    // caller writes one summary line when it is not 0.
    uint64_t take_held_back(time_point now);

    // The count held back so far, whatever the window (for the final summary
    // at the server's stop); resets it.
    uint64_t take_all_held_back();

    // When take_held_back will next return lines (the end of the window that
    // holds some back); none while nothing is held back.
    std::optional<time_point> summary_due() const;

private:
    void roll(time_point now);

    uint32_t per_second_;
    bool started_ = false;
    time_point window_start_{};
    uint32_t written_ = 0;
    uint64_t held_back_ = 0;       // in windows already ended
    uint64_t held_back_now_ = 0;   // in the current window
};

// A count that grows per event (evictions, dropped datagrams), reported at
// most once a second while it grows.
class CountReport {
public:
    using time_point = std::chrono::steady_clock::time_point;

    void add(uint64_t n = 1) { total_ += n; }
    uint64_t total() const { return total_; }

    // At most once a second, and only when the count grew since the last
    // report: true with the growth since then in *since_last.
    bool due(time_point now, uint64_t *since_last);

    // When due will next be true; none while the count has not grown.
    std::optional<time_point> next_due() const;

    // The growth not yet reported, whatever the time (for the server's stop).
    uint64_t take_unreported();

private:
    uint64_t total_ = 0;
    uint64_t reported_ = 0;
    bool ever_reported_ = false;
    time_point last_report_{};
};
