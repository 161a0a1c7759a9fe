/*
 * Converts between the Unix clock structures and the wire's seconds since 1900 with a 32-bit
 * binary fraction, shifting the epoch and the byte order on the way. The timeval pair computes in
 * doubles at microsecond resolution, the timespec pair in integers at nanosecond resolution.
 * get_timestamp takes the timespec path and get_usec the timeval path. The functions share no
 * state of their own.
 */
#include "common/timestamp.h"

#include <arpa/inet.h>

void timeval_to_timestamp(const struct timeval *tv, TWAMPTimestamp *ts) {
    if (tv == nullptr || ts == nullptr) {
        return;
    }
    ts->integer = static_cast<uint32_t>(static_cast<uint64_t>(tv->tv_sec + kNtpEpochOffset));
    // Half a second, 500000 us, becomes 2147483648 (0x80000000). tv_usec must be below 10^6, as
    // nothing carries into the seconds here.
    ts->fractional = static_cast<uint32_t>(static_cast<int64_t>(static_cast<double>(tv->tv_usec) * kFractionPerUsec));
    ts->integer = htonl(ts->integer);
    ts->fractional = htonl(ts->fractional);
}

void timestamp_to_timeval(const TWAMPTimestamp *ts, struct timeval *tv) {
    if (ts == nullptr || tv == nullptr) {
        return;
    }
    TWAMPTimestamp ts_host_ord;
    ts_host_ord.integer = ntohl(ts->integer);
    ts_host_ord.fractional = ntohl(ts->fractional);
    tv->tv_sec = static_cast<int64_t>(ts_host_ord.integer) - kNtpEpochOffset;
    // Truncates a second time, so a round trip can lose a microsecond: 1 us is stored as 4294,
    // which reads as 0.9998 and yields 0.
    tv->tv_usec = static_cast<suseconds_t>(static_cast<double>(ts_host_ord.fractional) * 1000000.0 / kTwoPow32);
}

TWAMPTimestamp timespec_to_timestamp(const struct timespec &time) {
    int64_t seconds = time.tv_sec;
    int64_t nsec = time.tv_nsec % static_cast<int64_t>(kNsecPerSec);
    seconds += time.tv_nsec / static_cast<int64_t>(kNsecPerSec);
    // Division truncates toward zero, so a negative tv_nsec leaves a negative remainder: -1 ns
    // becomes 999999999 ns of the second before.
    if (nsec < 0) {
        nsec += static_cast<int64_t>(kNsecPerSec);
        seconds -= 1;
    }
    // ns < 10^9 < 2^30, so ns * 2^32 < 2^62: exact in 64 bits.
    const uint64_t fraction = (static_cast<uint64_t>(nsec) << 32) / kNsecPerSec;
    TWAMPTimestamp ts;
    // Unsigned, so that any tv_sec wraps modulo 2^32 like the wire field.
    ts.integer = htonl(static_cast<uint32_t>(static_cast<uint64_t>(seconds) + static_cast<uint64_t>(kNtpEpochOffset)));
    ts.fractional = htonl(static_cast<uint32_t>(fraction));
    return ts;
}

struct timespec timestamp_to_timespec(const TWAMPTimestamp &ts) {
    // 1 ns travels as fraction 4; 4 * 10^9 + 2^32 - 1, shifted right by 32, gives 1 again, where a
    // plain shift would give 0.
    const uint64_t fraction = ntohl(ts.fractional);
    // fraction * 10^9 < 2^32 * 2^30: exact in 64 bits. Rounding up undoes the
    // floor of timespec_to_timestamp, whose error is below 10^9 / 2^32 < 1 ns.
    const uint64_t nsec = (fraction * kNsecPerSec + 0xFFFFFFFFu) >> 32;
    struct timespec time = {};
    time.tv_sec = static_cast<time_t>(static_cast<int64_t>(ntohl(ts.integer)) - kNtpEpochOffset);
    time.tv_nsec = static_cast<long>(nsec);
    if (nsec == kNsecPerSec) {
        // A fraction above that of 999 999 999 ns (from another clock) rounds up to the next second.
        time.tv_sec += 1;
        time.tv_nsec = 0;
    }
    return time;
}

TWAMPTimestamp get_timestamp() {
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    return timespec_to_timestamp(now);
}

uint64_t get_usec(const TWAMPTimestamp *ts) {
    if (ts == nullptr) {
        return 0;
    }
    struct timeval tv;
    timestamp_to_timeval(ts, &tv);
    // Two's-complement wrap: a time before 1970 becomes 2^64 minus its magnitude.
    return static_cast<uint64_t>(tv.tv_sec) * static_cast<uint64_t>(kUsecPerSec) + static_cast<uint64_t>(tv.tv_usec);
}

uint64_t duration_usec(const TWAMPTimestamp *t) {
    const uint64_t seconds = ntohl(t->integer);
    const uint64_t fraction = ntohl(t->fractional);
    // No epoch offset applies to a duration: integer 2 with fraction 0x80000000 gives 2500000.
    return seconds * static_cast<uint64_t>(kUsecPerSec) + ((fraction * 1000000u) >> 32);
}

// Here *tv is the current time and *ts the stop time. With a stop at 10 s and a duration of 2.5 s,
// 12.500000 s still returns 1 and 12.500001 s returns 0.
int get_actual_shutdown(const struct timeval *tv, const struct timeval *ts, const TWAMPTimestamp *t) {
    const uint64_t shutdown = static_cast<uint64_t>(ts->tv_sec) * static_cast<uint64_t>(kUsecPerSec) +
                              static_cast<uint64_t>(ts->tv_usec);
    if (shutdown == 0) {
        return 1;
    }
    const uint64_t current = static_cast<uint64_t>(tv->tv_sec) * static_cast<uint64_t>(kUsecPerSec) +
                             static_cast<uint64_t>(tv->tv_usec);
    return current <= shutdown + duration_usec(t) ? 1 : 0;
}

uint64_t ntp_units(const TWAMPTimestamp &ts) {
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return static_cast<uint64_t>(ntohl(ts.integer)) << 32 | ntohl(ts.fractional);
}
