/*
 * Checks the conversions between Unix times and the TWAMP wire timestamp, which holds seconds
 * since 1900 and a 32-bit binary fraction, both in network byte order. Microsecond conversions
 * truncate in both directions and may lose one microsecond, while nanosecond conversions round up
 * on the way back and restore the input. The last tests read a wire value as a plain duration and
 * use one as the timeout that decides how long a session is kept after its stop time.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "common/timestamp.h"

namespace {

// Takes host-order numbers and returns the fields in network order, as the functions under test
// expect them.
TWAMPTimestamp wire(uint32_t integer, uint32_t fractional) { return {htonl(integer), htonl(fractional)}; }

// Input in Unix time, expected wire fields in host order.
struct ToWireCase {
    int64_t sec;
    int64_t usec;
    uint32_t integer;
    uint32_t fractional;
    int64_t back_usec;  // tv_usec after the round trip
};

// One microsecond is 4294.97 units of 2^-32 s, stored as 4294, which reads back as 0.9998 and so
// as 0. 15625 us is exactly 1/64 s and survives. In the last case 2085978496 + 2208988800 is 2^32,
// so the 32-bit seconds become 0.
TEST(Timestamp, TimevalToTimestampTruncatesAndRoundTrips) {
    const ToWireCase cases[] = {
        {0, 0, 2208988800u, 0u, 0},
        {0, 1, 2208988800u, 4294u, 0},
        {0, 15625, 2208988800u, 67108864u, 15625},
        {0, 500000, 2208988800u, 2147483648u, 500000},
        {0, 999999, 2208988800u, 4294963001u, 999998},
        // 2036-02-07 06:28:16 UTC: the NTP seconds wrap to 0.
        {2085978496, 0, 0u, 0u, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sec << "." << c.usec);
        const timeval tv = {c.sec, c.usec};
        TWAMPTimestamp ts;
        timeval_to_timestamp(&tv, &ts);
        EXPECT_EQ(ntohl(ts.integer), c.integer);
        EXPECT_EQ(ntohl(ts.fractional), c.fractional);
        timeval back = {};
        timestamp_to_timeval(&ts, &back);
        // Only the microseconds are compared: after the wrap the seconds do not come back as they
        // were, since wire second 0 reads as a time before 1970.
        EXPECT_EQ(back.tv_usec, c.back_usec);
    }
}

TEST(Timestamp, EpochOnTheWire) {
    const timeval tv = {0, 0};
    TWAMPTimestamp ts;
    timeval_to_timestamp(&tv, &ts);
    // Compared as raw memory, so field order and byte order are checked without help from ntohl.
    const unsigned char expected[8] = {0x83, 0xAA, 0x7E, 0x80, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&ts, expected, 8), 0);
}

TEST(Timestamp, TimestampToTimevalEdges) {
    timeval tv = {};
    // The largest fraction is 999999.9998 us; it must truncate, as rounding would give an invalid
    // tv_usec of 1000000.
    const TWAMPTimestamp all_ones = wire(2208988800u, 0xFFFFFFFFu);
    timestamp_to_timeval(&all_ones, &tv);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 999999);

    const TWAMPTimestamp after_wrap = wire(5, 0);  // 2036 era wrapped: before 1970
    timestamp_to_timeval(&after_wrap, &tv);
    EXPECT_EQ(tv.tv_sec, 5 - 2208988800LL);
}

// With either pointer null the other argument keeps its value, and get_usec answers 0. The numbers
// 9 and 10 are compared as stored, so byte order plays no part.
TEST(Timestamp, NullArgumentsTouchNothing) {
    timeval tv = {7, 8};
    TWAMPTimestamp ts = {9, 10};
    timeval_to_timestamp(nullptr, &ts);
    timeval_to_timestamp(&tv, nullptr);
    timestamp_to_timeval(nullptr, &tv);
    timestamp_to_timeval(&ts, nullptr);
    EXPECT_EQ(tv.tv_sec, 7);
    EXPECT_EQ(tv.tv_usec, 8);
    EXPECT_EQ(ts.integer, 9u);
    EXPECT_EQ(ts.fractional, 10u);
    EXPECT_EQ(get_usec(nullptr), 0u);
}

// Ten seconds after 1900 is -2208988790 s in Unix time; as unsigned microseconds that is 2^64 -
// 2208988790000000. Callers that subtract two such values still get the right difference modulo
// 2^64.
TEST(Timestamp, GetUsecWrapsForTimesBefore1970) {
    const TWAMPTimestamp ten = wire(10, 0);
    EXPECT_EQ(get_usec(&ten), 18444535084919551616ull);
    const TWAMPTimestamp t = wire(2208988800u + 1600000000u, 2147483648u);
    EXPECT_EQ(get_usec(&t), 1600000000500000ull);
}

// Brackets the call between two clock reads. Truncation can only lower the result, so the lower
// bound alone needs the extra microsecond.
TEST(Timestamp, GetTimestampReadsTheWallClock) {
    timeval before;
    gettimeofday(&before, nullptr);
    const TWAMPTimestamp now = get_timestamp();
    timeval after;
    gettimeofday(&after, nullptr);
    const uint64_t usec = get_usec(&now);
    const auto to_usec = [](const timeval &tv) { return uint64_t(tv.tv_sec) * 1000000 + uint64_t(tv.tv_usec); };
    EXPECT_GE(usec + 1, to_usec(before));  // the round trip may lose one microsecond
    EXPECT_LE(usec, to_usec(after));
}

// One nanosecond is about 4.29 fraction units, so different nanosecond counts never share a
// fraction, and rounding up undoes the floor: 1 becomes 4, which reads as 0.93 ns and rounds up to
// 1.
TEST(Timestamp, NanosecondsOnTheWireRoundTripExactly) {
    const struct {
        long nsec;
        uint32_t fractional;
    } cases[] = {
        {0, 0u},
        {1, 4u},                   // floor(2^32 / 10^9)
        {500000000, 2147483648u},  // half a second
        {999999999, 4294967291u},  // floor((10^9 - 1) * 2^32 / 10^9)
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nsec);
        const TWAMPTimestamp ts = timespec_to_timestamp({1700000000, c.nsec});
        EXPECT_EQ(ntohl(ts.integer), 1700000000u + 2208988800u);
        EXPECT_EQ(ntohl(ts.fractional), c.fractional);
    }
    // Every nanosecond of a stretch, and a spread over the whole second: the
    // fraction never goes down, and ceil on the way back restores the input.
    uint32_t previous = 0;
    // Keeps the last fraction between calls, so the calls must come with rising nsec.
    const auto check = [&previous](long nsec) {
        const TWAMPTimestamp ts = timespec_to_timestamp({1700000000, nsec});
        EXPECT_GE(ntohl(ts.fractional), previous) << nsec;
        previous = ntohl(ts.fractional);
        const timespec back = timestamp_to_timespec(ts);
        EXPECT_EQ(back.tv_sec, 1700000000);
        EXPECT_EQ(back.tv_nsec, nsec);
    };
    for (long nsec = 0; nsec < 20000; ++nsec) {
        check(nsec);
    }
    // The step does not divide the second evenly, so the low digits vary. The last value reached
    // is 999003017, which is why 999999999 is checked on its own afterwards.
    for (long nsec = 20000; nsec < 1000000000; nsec += 999983) {
        check(nsec);
    }
    check(999999999);
    // Fractions no nanosecond count makes, from a clock finer than ours: the
    // largest rounds up to the next whole second, never to 10^9 ns.
    for (const uint32_t fraction : {0xFFFFFFFCu, 0xFFFFFFFFu}) {
        // 0xFFFFFFFC is one above 4294967291, the fraction of 999999999 ns. It rounds up to 10^9
        // ns, which has to carry into the seconds and leave tv_nsec 0.
        const timespec back = timestamp_to_timespec({htonl(1700000000u + 2208988800u), htonl(fraction)});
        EXPECT_LT(back.tv_nsec, 1000000000L) << fraction;
        EXPECT_EQ(back.tv_sec * 1000000000L + back.tv_nsec, 1700000001L * 1000000000L) << fraction;
    }
}

// Unlike get_usec, no 1900 offset is taken off: a wire value of 10 is simply ten seconds. The
// largest value needs 64-bit arithmetic.
TEST(Timestamp, DurationReadsWholeSecondsAndTruncatedFraction) {
    const TWAMPTimestamp ten = wire(10, 0);
    EXPECT_EQ(duration_usec(&ten), 10000000u);
    const TWAMPTimestamp quarter = wire(2, 0x40000000u);
    EXPECT_EQ(duration_usec(&quarter), 2250000u);
    const TWAMPTimestamp tiny = wire(0, 4295u);  // just above one microsecond
    EXPECT_EQ(duration_usec(&tiny), 1u);
    const TWAMPTimestamp largest = wire(0xFFFFFFFFu, 0xFFFFFFFFu);
    EXPECT_EQ(duration_usec(&largest), 4294967295000000ull + 999999u);
}

// An expected 1 keeps the session and 0 ends it; timeout is in wire form, the other two are Unix
// times.
struct ShutdownCase {
    const char *name;
    timeval now;
    timeval stop;
    TWAMPTimestamp timeout;
    int expected;
};

// The session ends only when now is strictly later than stop plus timeout; the exact deadline
// still keeps it. A stop of {0, 0} means none was set and keeps the session whatever the timeout.
// The late cases use seconds beyond 31 bits: 2208988791 + 10 gives 2208988801, so 2208988800 keeps
// and 2208988802 ends.
TEST(Timestamp, ActualShutdownKeepsSessionUntilStopPlusTimeout) {
    const timeval stop = {1600000000, 250000};
    const ShutdownCase cases[] = {
        {"no stop time", {2000000000, 0}, {0, 0}, wire(0, 0), 1},
        {"no stop time, zero timeout", {1, 1}, {0, 0}, wire(10, 0), 1},
        {"at the stop", stop, stop, wire(10, 0), 1},
        {"just before stop+10s", {1600000010, 249999}, stop, wire(10, 0), 1},
        {"exactly at stop+10s", {1600000010, 250000}, stop, wire(10, 0), 1},
        {"just after stop+10s", {1600000010, 250001}, stop, wire(10, 0), 0},
        {"long after", {1700000000, 0}, stop, wire(10, 0), 0},
        // 1.5 s timeout (fraction 2^31): deadline 1600000001.750000
        {"fractional, before", {1600000001, 749999}, stop, wire(1, 0x80000000u), 1},
        {"fractional, exactly", {1600000001, 750000}, stop, wire(1, 0x80000000u), 1},
        {"fractional, after", {1600000001, 750001}, stop, wire(1, 0x80000000u), 0},
        // fraction 0x00010000 is 15.258... us, truncated to 15
        {"fraction truncated, at", {1600000000, 250015}, stop, wire(0, 0x00010000u), 1},
        {"fraction truncated, after", {1600000000, 250016}, stop, wire(0, 0x00010000u), 0},
        {"zero timeout, after", {1600000000, 250001}, stop, wire(0, 0), 0},
        {"stop after 2039", {2208988800, 0}, {2208988791, 0}, wire(10, 0), 1},
        {"stop after 2039, ended", {2208988802, 0}, {2208988791, 0}, wire(10, 0), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_actual_shutdown(&c.now, &c.stop, &c.timeout), c.expected);
    }
}

}  // namespace
