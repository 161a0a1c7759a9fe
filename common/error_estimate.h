// The Error Estimate of the test packets this host sends (RFC 4656 section
// 4.1.2), taken from the kernel's clock discipline rather than claimed.
#pragma once

#include <chrono>
#include <cstdint>

// What a read-only adjtimex (modes 0) reports of the system clock.
struct ClockDiscipline {
    bool call_failed = false;
    int result = 0;      // the call's return value: TIME_OK ... TIME_ERROR
    int status = 0;      // STA_* bits
    long esterror = 0;   // microseconds
    long maxerror = 0;   // microseconds
    long precision = 0;  // microseconds
};

inline constexpr uint16_t kErrorEstimateSynchronised = 0x8000;  // S bit
inline constexpr uint16_t kErrorEstimatePtp = 0x4000;           // Z bit
inline constexpr uint64_t kErrorUsecOfFailedRead = 16000000;    // 16 s

// The 16 bits for a clock error of `error_usec`: S, Z = 0 (NTP format), then the
// smallest Scale for which Multiplier = ceil(E * 2^(32 - Scale) / 10^6) fits in
// 8 bits, and never 0 (RFC 4656 section 4.1.2: E = 0 gives Scale 0, Multiplier 1).
// An error beyond the largest encodable value gives Scale 63, Multiplier 255.
uint16_t encode_error_estimate(bool synchronised, uint64_t error_usec);

// The error estimate the kernel's state justifies: S only when the clock is
// synchronised (no TIME_ERROR, no STA_UNSYNC), E = max(esterror, maxerror,
// precision, 1 us) then, maxerror (at least 1 us) when not, 16 s after a failed read.
uint16_t error_estimate_of(const ClockDiscipline &clock);

// The error an estimate claims, in milliseconds, and whether it claims synchronisation.
double error_estimate_msec(uint16_t estimate);
bool error_estimate_synchronised(uint16_t estimate);

// The estimate for a packet about to be sent. The kernel is asked at most once
// a second (on the steady clock); every other call returns the cached value.
uint16_t current_error_estimate();
// The same for a caller that has just read the steady clock (`now`).
uint16_t current_error_estimate(std::chrono::steady_clock::time_point now);

// Test seam: replaces the kernel read (nullptr restores it) and forgets the cache.
using ClockDisciplineReader = ClockDiscipline (*)();
void set_clock_discipline_reader(ClockDisciplineReader reader);
