#include "common/timestamp.h"

#include <arpa/inet.h>

void timeval_to_timestamp(const struct timeval *tv, TWAMPTimestamp *ts) {
    if (tv == nullptr || ts == nullptr) {
        return;
    }
    ts->integer = static_cast<uint32_t>(static_cast<uint64_t>(tv->tv_sec + kNtpEpochOffset));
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
    tv->tv_usec = static_cast<suseconds_t>(static_cast<double>(ts_host_ord.fractional) * 1000000.0 / kTwoPow32);
}

TWAMPTimestamp get_timestamp() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    TWAMPTimestamp ts;
    timeval_to_timestamp(&tv, &ts);
    return ts;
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
    return seconds * static_cast<uint64_t>(kUsecPerSec) + ((fraction * 1000000u) >> 32);
}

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
