#include "common/error_estimate.h"

#include <sys/timex.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr uint64_t kUsecPerSecond = 1000000;
constexpr uint64_t kMaxMultiplier = 255;
constexpr unsigned kMaxScale = 63;
constexpr auto kReadInterval = std::chrono::seconds(1);

ClockDiscipline read_kernel_discipline() {
    struct timex state = {};
    state.modes = 0;  // read only: unprivileged
    ClockDiscipline clock;
    const int result = adjtimex(&state);
    if (result == -1) {
        clock.call_failed = true;
        return clock;
    }
    clock.result = result;
    clock.status = state.status;
    clock.esterror = state.esterror;
    clock.maxerror = state.maxerror;
    clock.precision = state.precision;
    return clock;
}

ClockDisciplineReader reader = read_kernel_discipline;
// Each thread that reflects keeps its own reading.
thread_local bool cached = false;
thread_local uint16_t cached_estimate = 0;
thread_local std::chrono::steady_clock::time_point cached_at;

uint64_t non_negative(long value) { return value > 0 ? static_cast<uint64_t>(value) : 0; }

}  // namespace

uint16_t encode_error_estimate(bool synchronised, uint64_t error_usec) {
    // Multiplier <= 255 exactly when E * 2^(32 - Scale) <= 255 * 10^6.
    constexpr uint64_t limit = kMaxMultiplier * kUsecPerSecond;  // < 2^28
    unsigned scale = 0;
    uint64_t multiplier = kMaxMultiplier;
    for (; scale <= kMaxScale; ++scale) {
        if (scale <= 32) {
            if (error_usec > limit) {
                continue;  // E * 2^(32 - Scale) >= E > limit
            }
            const uint64_t scaled = error_usec << (32 - scale);  // < 2^60
            if (scaled <= limit) {
                multiplier = (scaled + kUsecPerSecond - 1) / kUsecPerSecond;
                break;
            }
        } else {
            const uint64_t unit = kUsecPerSecond << (scale - 32);  // 10^6 * 2^(Scale - 32) usec per step
            if (error_usec <= kMaxMultiplier * unit) {
                multiplier = (error_usec + unit - 1) / unit;
                break;
            }
        }
    }
    if (scale > kMaxScale) {
        scale = kMaxScale;
        multiplier = kMaxMultiplier;
    }
    // A Multiplier of 0 is never sent (RFC 4656 section 4.1.2): E = 0 encodes as the smallest error.
    multiplier = std::max<uint64_t>(multiplier, 1);
    return static_cast<uint16_t>((synchronised ? kErrorEstimateSynchronised : 0) | (scale << 8) | multiplier);
}

uint16_t error_estimate_of(const ClockDiscipline &clock) {
    if (clock.call_failed) {
        return encode_error_estimate(false, kErrorUsecOfFailedRead);
    }
    const bool synchronised = clock.result != TIME_ERROR && (clock.status & STA_UNSYNC) == 0;
    if (!synchronised) {
        // RFC 4656 section 4.1.2: a Multiplier of 0 makes the packet corrupt
        // to its receiver, so an error bound of 0 is sent as the 1 us floor.
        return encode_error_estimate(false, std::max(non_negative(clock.maxerror), uint64_t{1}));
    }
    // maxerror is the kernel's bound and grows between updates; a daemon that
    // writes 0 there is taken at its word, with 1 us as the floor.
    const uint64_t error = std::max({non_negative(clock.esterror), non_negative(clock.maxerror),
                                     non_negative(clock.precision), uint64_t{1}});
    return encode_error_estimate(true, error);
}

double error_estimate_msec(uint16_t estimate) {
    const int scale = (estimate >> 8) & 0x3F;
    // Multiplier * 2^(Scale - 32) seconds.
    return std::ldexp(static_cast<double>(estimate & 0xFF), scale - 32) * 1000.0;
}

bool error_estimate_synchronised(uint16_t estimate) { return (estimate & kErrorEstimateSynchronised) != 0; }

uint16_t current_error_estimate() { return current_error_estimate(std::chrono::steady_clock::now()); }

uint16_t current_error_estimate(std::chrono::steady_clock::time_point now) {
    if (!cached || now - cached_at >= kReadInterval) {
        cached_estimate = error_estimate_of(reader());
        cached_at = now;
        cached = true;
    }
    return cached_estimate;
}

void set_clock_discipline_reader(ClockDisciplineReader replacement) {
    reader = replacement != nullptr ? replacement : read_kernel_discipline;
    cached = false;
}
