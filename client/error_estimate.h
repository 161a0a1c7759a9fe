// The Error Estimate of a test packet (RFC 4656 section 4.1.2): S (the clock
// is synchronised to UTC), Z, a 6-bit Scale and an 8-bit Multiplier; the
// estimate is Multiplier * 2^(Scale - 32) seconds.
#pragma once

#include <cstdint>

struct ErrorEstimate {
    double msec;
    bool synchronized;
};

// Decodes the field as it travels (network order).
ErrorEstimate decode_error_estimate(uint16_t field);
