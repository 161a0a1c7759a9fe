/*
 * Checks how the kernel's clock state becomes the 16-bit error estimate of a test packet, and how
 * that value reads back. Hand-built ClockDiscipline values go through error_estimate_of, while the
 * encoder and decoders are also tried directly. The last test installs its own clock reader to see
 * how often current_error_estimate asks for the state, and must remove it afterwards.
 */
#include "common/error_estimate.h"

#include <gtest/gtest.h>
#include <sys/timex.h>

#include <chrono>

namespace {

struct EstimateCase {
    const char *name;
    ClockDiscipline clock;
    uint16_t bits;
};

ClockDiscipline clock_of(int result, int status, long esterror, long maxerror, long precision) {
    ClockDiscipline clock;
    clock.result = result;
    clock.status = status;
    clock.esterror = esterror;
    clock.maxerror = maxerror;
    clock.precision = precision;
    return clock;
}

// Only the failure flag is set; the expected result is the same 16 s, unsynchronised, as with no
// clock daemon.
ClockDiscipline failed_read() {
    ClockDiscipline clock;
    clock.call_failed = true;
    return clock;
}

// 3984375 us = 255 * 10^6 / 2^6: Multiplier 255 exactly at Scale 26, the last
// error that fits there. 255 * 10^6 * 2^31 us is the largest encodable error.
constexpr long kStep = 3984375;
constexpr long kLargest = 547608330240000000;

TEST(ErrorEstimate, KernelClockStateToTheSixteenBits) {
    // The top bit is S, the low six bits of the high octet are Scale, and the low octet is
    // Multiplier; the error is Multiplier * 2^(Scale - 32) s. So 0x1D80 is Scale 29, Multiplier
    // 128: 128 / 8 = 16 s. One microsecond more than kStep no longer fits Scale 26 and rounds up
    // to Scale 27, Multiplier 128, which is 4 s.
    const EstimateCase cases[] = {
        {"failed read: unsynchronised, 16 s", failed_read(), 0x1D80},
        {"no daemon: TIME_ERROR, unsync, 16 s", clock_of(TIME_ERROR, STA_UNSYNC, 16000000, 16000000, 1), 0x1D80},
        {"STA_UNSYNC alone: maxerror", clock_of(TIME_OK, STA_UNSYNC, 10, kStep, 1), 0x1AFF},
        {"TIME_ERROR alone: maxerror", clock_of(TIME_ERROR, 0, 10, kStep + 1, 1), 0x1B80},
        {"synchronised: esterror largest", clock_of(TIME_OK, STA_PLL, kStep + 1, 10, 1), 0x9B80},
        {"synchronised: maxerror largest", clock_of(TIME_INS, STA_PLL, 10, kStep, 1), 0x9AFF},
        {"synchronised: precision largest", clock_of(TIME_OK, 0, 0, 0, kStep), 0x9AFF},
        {"synchronised, all zero: 1 us floor", clock_of(TIME_OK, 0, 0, 0, 0), 0x8587},
        {"unsynchronised with maxerror 0: 1 us floor, never Multiplier 0", clock_of(TIME_ERROR, STA_UNSYNC, 0, 0, 0),
         0x0587},
        {"the largest encodable error", clock_of(TIME_ERROR, STA_UNSYNC, 0, kLargest, 0), 0x3FFF},
        {"beyond it: Scale 63, Multiplier 255", clock_of(TIME_ERROR, STA_UNSYNC, 0, kLargest + 1, 0), 0x3FFF},
        {"just below the largest", clock_of(TIME_ERROR, STA_UNSYNC, 0, kLargest / 255 * 254, 0), 0x3FFE},
        {"a negative maxerror reads as 0", clock_of(TIME_ERROR, STA_UNSYNC, 0, -5, 0), 0x0587},
        {"synchronised, 1500 us: Scale 15, Multiplier 197", clock_of(TIME_OK, 0, 1500, 0, 0), 0x8FC5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_estimate_of(c.clock), c.bits);
    }
}

// Multiplier 1 at Scale 0 is 2^-32 s, the smallest error the format can express with a Multiplier
// other than 0.
TEST(ErrorEstimate, ZeroErrorStillHasAMultiplier) {
    EXPECT_EQ(encode_error_estimate(false, 0), 0x0001);
    EXPECT_EQ(encode_error_estimate(true, 0), 0x8001);
}

TEST(ErrorEstimate, DecodesToMillisecondsAndTheSBit) {
    EXPECT_DOUBLE_EQ(error_estimate_msec(0x1D80), 16000.0);
    EXPECT_FALSE(error_estimate_synchronised(0x1D80));
    EXPECT_DOUBLE_EQ(error_estimate_msec(0x8001), 1000.0 / 4294967296.0);
    EXPECT_TRUE(error_estimate_synchronised(0x8001));
    // An encoded error is never below the error it encodes.
    for (const uint64_t usec : {1ull, 999ull, 1000ull, 123456ull, 16000000ull, 86400000000ull}) {
        SCOPED_TRACE(usec);
        EXPECT_GE(error_estimate_msec(encode_error_estimate(true, usec)) * 1000.0, static_cast<double>(usec));
    }
}

int reads = 0;
ClockDiscipline counted_read() {
    reads += 1;
    return clock_of(TIME_OK, 0, 1500, 0, 0);
}

TEST(ErrorEstimate, KernelAskedAtMostOnceASecond) {
    set_clock_discipline_reader(counted_read);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(current_error_estimate(), 0x8FC5);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(reads, 1);
    // One first read, one for each whole second elapsed, and one more because the elapsed time is
    // rounded down: a loop of 0.4 s may read twice.
    EXPECT_LE(reads, 1 + seconds.count() + 1);
    // The reader outlives this test, so counted_read must not stay installed for later ones.
    set_clock_discipline_reader(nullptr);
}

}  // namespace
