/*
 * Converts between Prometheus-style duration texts such as "1h30m" and nanoseconds. Both
 * directions walk kUnits from the largest unit down and count in whole milliseconds.
 */
#include "prober/duration.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>

namespace {

struct Unit {
    std::string_view suffix;
    int64_t milliseconds;
};

// Largest first, as Prometheus requires them in order. A year is 365 days.
constexpr std::array<Unit, 7> kUnits = {{
    {"y", 365LL * 24 * 3600 * 1000},
    {"w", 7LL * 24 * 3600 * 1000},
    {"d", 24LL * 3600 * 1000},
    {"h", 3600LL * 1000},
    {"m", 60LL * 1000},
    {"s", 1000},
    {"ms", 1},
}};

// The largest millisecond count that still fits in 64-bit nanoseconds: 9,223,372,036,854, or about
// 292 years.
constexpr int64_t kMaxMilliseconds = std::numeric_limits<int64_t>::max() / 1'000'000;

}  // namespace

std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text) {
    if (text == "0") {
        return std::chrono::nanoseconds{0};
    }
    int64_t total_ms = 0;
    // The search for a suffix starts after the last unit used, so units must fall and cannot
    // repeat. "1h30m" gives 3,600,000 + 1,800,000 = 5,400,000 ms, while "30m1h" and "1h1h" are
    // refused.
    std::size_t next_unit = 0;
    std::size_t pos = 0;
    if (text.empty()) {
        return std::nullopt;
    }
    while (pos < text.size()) {
        uint64_t count = 0;
        const char *begin = text.data() + pos;
        // Reading into an unsigned type refuses signs and spaces; a number too large for 64 bits
        // comes back as an error.
        const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), count);
        if (ec != std::errc{} || end == begin) {
            return std::nullopt;
        }
        pos += static_cast<std::size_t>(end - begin);
        // "m" and "ms" share a letter: the longest suffix that matches wins.
        std::size_t unit = kUnits.size();
        for (std::size_t i = next_unit; i < kUnits.size(); ++i) {
            const std::string_view suffix = kUnits[i].suffix;
            if (text.substr(pos, suffix.size()) == suffix &&
                (unit == kUnits.size() || suffix.size() > kUnits[unit].suffix.size())) {
                unit = i;
            }
        }
        if (unit == kUnits.size()) {
            return std::nullopt;
        }
        pos += kUnits[unit].suffix.size();
        const auto per = static_cast<uint64_t>(kUnits[unit].milliseconds);
        // The division comes first, so that count * per cannot overflow when the second test
        // compares it with the room left.
        if (count > static_cast<uint64_t>(kMaxMilliseconds) / per ||
            static_cast<int64_t>(count * per) > kMaxMilliseconds - total_ms) {
            return std::nullopt;
        }
        total_ms += static_cast<int64_t>(count * per);
        next_unit = unit + 1;
    }
    return std::chrono::milliseconds{total_ms};
}

// Anything below a millisecond is cut off, so 1,500,000 ns gives "1ms", and zero or negative
// values give "0s". Units with a zero count are left out: 86,400,005 ms gives "1d5ms".
std::string duration_text(std::chrono::nanoseconds value) {
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(value).count();
    if (ms <= 0) {
        return "0s";
    }
    std::string text;
    for (const Unit &unit : kUnits) {
        // Weeks and years only when they divide evenly would read oddly; use
        // days and below, which cover every range this program checks.
        if (unit.suffix == "y" || unit.suffix == "w") {
            continue;
        }
        if (ms >= unit.milliseconds) {
            text += std::to_string(ms / unit.milliseconds);
            text += unit.suffix;
            ms %= unit.milliseconds;
        }
    }
    return text;
}
