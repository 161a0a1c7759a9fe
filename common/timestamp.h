// NTP-format timestamps (RFC 5905 section 6, one era) and the time arithmetic
// that both programs share.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>

#include "common/twamp.h"

inline constexpr int64_t kNtpEpochOffset = 2208988800LL;  // 1900-01-01 to 1970-01-01, seconds
inline constexpr double kFractionPerUsec = 4294.967296;   // 2^32 / 10^6
inline constexpr double kTwoPow32 = 4294967296.0;
inline constexpr int64_t kUsecPerSec = 1000000;
inline constexpr uint64_t kNsecPerSec = 1000000000;

// Fills *ts (network order) from *tv; the fraction is truncated, never rounded.
// A null argument makes it a no-operation.
void timeval_to_timestamp(const struct timeval *tv, TWAMPTimestamp *ts);

// Fills *tv from *ts (network order). A null argument makes it a no-operation.
void timestamp_to_timeval(const TWAMPTimestamp *ts, struct timeval *tv);

// Fills *ts (network order) from a wall-clock time with nanoseconds: the
// fraction is floor(ns * 2^32 / 10^9), in exact integer arithmetic. A tv_nsec
// outside 0..999999999 is taken modulo a second into the seconds.
TWAMPTimestamp timespec_to_timestamp(const struct timespec &time);

// The wall-clock time of *ts (network order) with nanoseconds: ns is
// ceil(fraction * 10^9 / 2^32), so a timespec_to_timestamp result comes back
// to exactly the nanoseconds it was made from.
struct timespec timestamp_to_timespec(const TWAMPTimestamp &ts);

// The wall clock (CLOCK_REALTIME, nanoseconds) as a TWAMPTimestamp in network order.
TWAMPTimestamp get_timestamp();

// A timestamp (network order) as one 64-bit count of 2^-32 s: seconds in
// the high half, the fraction in the low one. Differences of two wrap like
// the NTP era.
uint64_t ntp_units(const TWAMPTimestamp &ts);

// Microseconds since the Unix epoch of an absolute timestamp (wraps for times
// before 1970). Returns 0 for a null pointer.
uint64_t get_usec(const TWAMPTimestamp *ts);

// A TWAMPTimestamp read as a duration (whole seconds plus a binary fraction),
// in microseconds; the fraction is truncated to whole microseconds.
uint64_t duration_usec(const TWAMPTimestamp *t);

// 1 while a stopped session lives on: no stop time set (*ts all zero), or *tv
// not later than *ts plus the duration *t (RFC 5357 section 3.8). 0 after that.
int get_actual_shutdown(const struct timeval *tv, const struct timeval *ts, const TWAMPTimestamp *t);
