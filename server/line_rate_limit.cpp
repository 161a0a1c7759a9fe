/*
 * Counts lines in one-second windows, and events between reports; callers pass in the time and do
 * the writing. A window starts with the first line after the last one ended, not on a fixed grid.
 */
#include "server/line_rate_limit.h"

namespace {

constexpr std::chrono::seconds kWindow{1};

}  // namespace

void LineRateLimit::roll(time_point now) {
    if (!started_ || now >= window_start_ + kWindow) {
        started_ = true;
        window_start_ = now;
        written_ = 0;
        held_back_ += held_back_now_;
        held_back_now_ = 0;
    }
}

bool LineRateLimit::admit(time_point now) {
    roll(now);
    if (written_ < per_second_) {
        ++written_;
        return true;
    }
    ++held_back_now_;
    return false;
}

uint64_t LineRateLimit::take_held_back(time_point now) {
    // Moves the ended window's count without opening a new window; the next admit still sees the
    // window as over and resets `written_`, and adds 0, so nothing is summed twice.
    if (started_ && now >= window_start_ + kWindow) {
        held_back_ += held_back_now_;
        held_back_now_ = 0;
    }
    const uint64_t n = held_back_;
    held_back_ = 0;
    return n;
}

uint64_t LineRateLimit::take_all_held_back() {
    const uint64_t n = held_back_ + held_back_now_;
    held_back_ = held_back_now_ = 0;
    return n;
}

bool CountReport::due(time_point now, uint64_t *since_last) {
    if (total_ == reported_ || (ever_reported_ && now < last_report_ + kWindow)) {
        return false;
    }
    *since_last = total_ - reported_;
    reported_ = total_;
    ever_reported_ = true;
    last_report_ = now;
    return true;
}

std::optional<LineRateLimit::time_point> LineRateLimit::summary_due() const {
    if (held_back_ != 0) {
        return window_start_;  // from a window already ended: due now
    }
    if (held_back_now_ != 0) {
        return window_start_ + kWindow;
    }
    return std::nullopt;
}

std::optional<CountReport::time_point> CountReport::next_due() const {
    if (total_ == reported_) {
        return std::nullopt;
    }
    // Before the first report the clock's epoch is returned, a time already past, so the report is
    // due at once.
    return ever_reported_ ? last_report_ + kWindow : time_point{};
}

uint64_t CountReport::take_unreported() {
    const uint64_t n = total_ - reported_;
    reported_ = total_;
    return n;
}
