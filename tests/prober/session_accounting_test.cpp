// What a continuous target's settled packets tell the exporter: each loss
// counted once, by the direction the pairwise rule gives it or as unknown,
// never a decrease, a STAMP reflector's numbering learned or as the target
// says, the up gauge over the latest ten packets and the silence rule that
// ends a session.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "prober/session_accounting.h"
#include "tests/prober/recording_observer.h"

namespace {

using namespace std::chrono_literals;
using TimePoint = SessionAccounting::TimePoint;

// One settled packet: its sender number and, when reflected, the
// reflector's number (-1: lost).
struct Settled {
    uint32_t sequence;
    int64_t reflector;
};

PacketOutcome outcome(const Settled &s) {
    PacketOutcome o;
    o.sequence = s.sequence;
    o.fate = s.reflector < 0 ? PacketFate::kLost : PacketFate::kReflected;
    o.sent.error_estimate = htons(0x8001);
    if (s.reflector >= 0) {
        o.reflection.reflector_number = static_cast<uint32_t>(s.reflector);
        o.reflection.reflector_estimate = htons(0x0001);
        o.reflection.delays.rtt_usec = 1500;
        o.reflection.delays.intd_usec = 20;
        o.reflection.delays.fwd_usec = 700;
        o.reflection.delays.swd_usec = 780;
        o.reflection.backward_ttl = 62;
    }
    return o;
}

TEST(SessionAccounting, EachLossIsCountedOnceForwardBackwardOrUnknown) {
    constexpr auto kLearned = ReflectorNumbering::kLearned;
    const struct {
        const char *name;
        bool stamp;
        ReflectorNumbering numbering;
        std::vector<Settled> packets;
        uint64_t forward, backward, unknown;  // once the session has ended
        bool split_known;
    } cases[] = {
        {"no loss", false, kLearned, {{0, 0}, {1, 1}, {2, 2}}, 0, 0, 0, true},
        // The third packet never reached the reflector: its numbers run on without a gap.
        {"forward loss", false, kLearned, {{0, 0}, {1, 1}, {2, -1}, {3, 2}, {4, 3}}, 1, 0, 0, true},
        // The third's reflection was lost: the reflector's numbers skip one.
        {"backward loss", false, kLearned, {{0, 0}, {1, 1}, {2, -1}, {3, 3}, {4, 4}}, 0, 1, 0, true},
        {"one of each", false, kLearned, {{0, 0}, {1, -1}, {2, -1}, {3, 2}}, 1, 1, 0, true},
        // Before the first reflection a loss has no direction.
        {"lost before the first reflection", false, kLearned, {{0, -1}, {1, -1}, {2, 0}, {3, 1}}, 0, 0, 2, true},
        // A loss no reflection followed when the session ended has none either.
        {"trailing loss", false, kLearned, {{0, 0}, {1, -1}, {2, -1}}, 0, 0, 2, true},
        // A stateless STAMP reflector copies the sender's numbers: no split.
        {"stateless STAMP", true, kLearned, {{0, 0}, {1, 1}, {2, -1}, {3, 3}}, 0, 0, 1, false},
        // A stateful one proves itself by a number of its own.
        {"stateful STAMP", true, kLearned, {{0, 0}, {1, 1}, {2, -1}, {3, 2}}, 1, 0, 0, true},
        // Loss all on the way back looks stateless, unless the target says
        // the reflector is stateful.
        {"backward only, learned", true, kLearned, {{0, 0}, {1, -1}, {2, 2}, {3, -1}, {4, 4}}, 0, 0, 2, false},
        {"backward only, stateful", true, ReflectorNumbering::kStateful, {{0, 0}, {1, -1}, {2, 2}, {3, -1}, {4, 4}},
         0, 2, 0, true},
        {"said stateless", true, ReflectorNumbering::kStateless, {{0, 0}, {1, -1}, {2, 1}}, 0, 0, 1, false},
        // A stateful reflector whose numbers go back (it restarted) no longer tells.
        {"stateful, restarted", true, ReflectorNumbering::kStateful, {{0, 0}, {1, 1}, {2, 0}, {3, -1}, {4, 2}}, 0,
         0, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingObserver observer;
        SessionAccounting accounting(observer, c.stamp, c.numbering);
        accounting.session_started(TimePoint{}, 1.0);
        uint64_t previous = 0;
        uint64_t lost = 0;
        for (const Settled &s : c.packets) {
            accounting.packet_settled(outcome(s), TimePoint{} + 1s);
            lost += s.reflector < 0 ? 1 : 0;
            EXPECT_GE(observer.lost(), previous);
            EXPECT_LE(observer.lost(), lost);
            previous = observer.lost();
        }
        EXPECT_EQ(observer.split_known, c.split_known);
        accounting.session_ended();
        EXPECT_EQ(observer.lost_forward, c.forward);
        EXPECT_EQ(observer.lost_backward, c.backward);
        EXPECT_EQ(observer.lost_unknown, c.unknown);
        EXPECT_EQ(observer.lost(), lost);  // a partition: every lost packet once
    }
}

TEST(SessionAccounting, LossIsHandedOnWhenItsDirectionIsDecidedAndSessionsAddUp) {
    RecordingObserver observer;
    SessionAccounting accounting(observer, true);
    accounting.session_started(TimePoint{}, 1.0);
    // Looks stateless (r = s) with one loss: it waits for the next
    // reflection, which cannot tell its direction.
    accounting.packet_settled(outcome({0, 0}), TimePoint{});
    accounting.packet_settled(outcome({1, -1}), TimePoint{});
    EXPECT_EQ(observer.lost(), 0u);
    accounting.packet_settled(outcome({2, 2}), TimePoint{});
    EXPECT_EQ(observer.split_known, false);
    EXPECT_EQ(observer.lost_unknown, 1u);
    // A forward loss shows the reflector's own numbering: split from then on,
    // and what was counted unknown stays so.
    for (const Settled s : {Settled{3, -1}, Settled{4, 3}}) {
        accounting.packet_settled(outcome(s), TimePoint{});
    }
    EXPECT_EQ(observer.split_known, true);
    EXPECT_EQ(observer.lost_forward, 1u);
    EXPECT_EQ(observer.lost_unknown, 1u);
    // An outage: after ten losses in a row they count at once, unknown.
    uint32_t seq = 5;
    for (int i = 0; i < SessionAccounting::kSilentPackets + 3; ++i) {
        accounting.packet_settled(outcome({seq++, -1}), TimePoint{});
        EXPECT_EQ(observer.lost_unknown, 1u + (i + 1 >= SessionAccounting::kSilentPackets ? i + 1 : 0));
    }
    accounting.packet_settled(outcome({seq++, 4}), TimePoint{});
    EXPECT_EQ(observer.lost_unknown, 1u + SessionAccounting::kSilentPackets + 3);
    EXPECT_EQ(observer.lost_forward, 1u);
    // A new session numbers from 0 again; the totals go on growing.
    accounting.session_ended();
    accounting.session_started(TimePoint{}, 2.0);
    for (const Settled s : {Settled{0, 0}, Settled{1, -1}, Settled{2, 1}}) {
        accounting.packet_settled(outcome(s), TimePoint{});
    }
    EXPECT_EQ(observer.sessions, 2);
    EXPECT_EQ(observer.lost_forward, 2u);
    EXPECT_EQ(observer.lost(), 3u + SessionAccounting::kSilentPackets + 3);
}

TEST(SessionAccounting, ReflectionsCarryDelaysClocksAndTheBackwardTtl) {
    RecordingObserver observer;
    SessionAccounting accounting(observer, false);
    accounting.session_started(TimePoint{}, 1.0);
    accounting.packet_settled(outcome({0, 0}), TimePoint{});
    PacketOutcome no_one_way = outcome({1, 1});
    no_one_way.reflection.delays.one_way_known = false;
    accounting.packet_settled(no_one_way, TimePoint{});
    ASSERT_EQ(observer.reflected.size(), 2u);
    const ReflectedPacket &p = observer.reflected[0];
    EXPECT_DOUBLE_EQ(p.round_trip_seconds, 0.0015);
    EXPECT_DOUBLE_EQ(p.reflector_delay_seconds, 0.00002);
    EXPECT_DOUBLE_EQ(*p.forward_delay_seconds, 0.0007);
    EXPECT_DOUBLE_EQ(*p.backward_delay_seconds, 0.00078);
    EXPECT_EQ(p.backward_ttl, 62);
    EXPECT_FALSE(observer.reflected[1].forward_delay_seconds.has_value());
    EXPECT_TRUE(observer.clock_synchronized[ClockSide::kLocal]);
    EXPECT_FALSE(observer.clock_synchronized[ClockSide::kReflector]);
}

TEST(SessionAccounting, UpNeedsAReflectionAmongTheLatestTenAndSilenceNeedsTenPacketsAndThirtySeconds) {
    RecordingObserver observer;
    SessionAccounting accounting(observer, false);
    EXPECT_EQ(observer.up, false);
    const TimePoint start{};
    accounting.session_started(start, 1.0);
    EXPECT_EQ(observer.up, false);  // nothing reflected yet
    accounting.packet_settled(outcome({0, 0}), start + 1s);
    EXPECT_EQ(observer.up, true);
    for (uint32_t i = 1; i <= 9; ++i) {
        accounting.packet_settled(outcome({i, -1}), start + std::chrono::seconds(1 + i));
    }
    EXPECT_EQ(observer.up, true);  // the reflection is still one of the latest ten
    EXPECT_FALSE(accounting.reflector_silent(start + 40s));  // nine in a row only
    accounting.packet_settled(outcome({10, -1}), start + 11s);
    EXPECT_EQ(observer.up, false);
    EXPECT_FALSE(accounting.reflector_silent(start + 30s));  // ten in a row, 29 s since the reflection
    EXPECT_TRUE(accounting.reflector_silent(start + 31s));
    accounting.packet_settled(outcome({11, 1}), start + 32s);
    EXPECT_EQ(observer.up, true);
    EXPECT_FALSE(accounting.reflector_silent(start + 100s));
    accounting.session_ended();
    EXPECT_EQ(observer.up, false);
}

TEST(SessionAccounting, RefusedArrivalsAreCountedByKind) {
    RecordingObserver observer;
    SessionAccounting accounting(observer, false);
    for (const ReflectionMatch a : {ReflectionMatch::kLate, ReflectionMatch::kLate, ReflectionMatch::kDuplicate, ReflectionMatch::kImplausible,
                            ReflectionMatch::kUnknownSequence}) {
        accounting.arrival_refused(a);
    }
    EXPECT_EQ(observer.late, 2u);
    EXPECT_EQ(observer.duplicate, 1u);
    EXPECT_EQ(observer.discarded[DiscardReason::kImplausible], 1u);
    EXPECT_EQ(observer.discarded[DiscardReason::kUnknownSequence], 1u);
}

}  // namespace
