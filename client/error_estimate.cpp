/*
 * Splits the 16-bit Error Estimate into its sync flag, Scale and Multiplier and converts the
 * estimate to milliseconds.
 */
#include "client/error_estimate.h"

#include <arpa/inet.h>

#include <cmath>

ErrorEstimate decode_error_estimate(uint16_t field) {
    const uint16_t host = ntohs(field);
    const int scale = (host >> 8) & 0x3F;
    const int multiplier = host & 0xFF;
    // For example, host value 0xA001 has the top bit set, scale 32 and multiplier 1: 1 * 2^0 s, so
    // 1000 ms and synchronized.
    return {std::ldexp(static_cast<double>(multiplier), scale - 32) * 1000.0, (host & 0x8000) != 0};
}
