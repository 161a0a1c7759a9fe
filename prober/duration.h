// Durations written the way Prometheus writes them: `250ms`, `1s`, `5m`,
// `1h30m` (units y, w, d, h, m, s, ms, each at most once, largest first).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The duration `text` names, or nullopt when it is not in that form or does
// not fit in 64-bit nanoseconds. "0" is zero.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text);

// The shortest text of that form for `value` (whole milliseconds; "0s" for
// zero), for messages and --help.
std::string duration_text(std::chrono::nanoseconds value);
