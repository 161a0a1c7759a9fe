#include "common/measure/paced_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/measure/loss_counts.h"
#include "common/measure/plausibility.h"

namespace {

using std::chrono::milliseconds;
using TimePoint = PacedEngine::TimePoint;

// The test clock: milliseconds from an arbitrary start.
TimePoint at(int msec) { return TimePoint{} + std::chrono::hours(1) + milliseconds(msec); }

// A reflection that passes the plausibility rule: a 4 ms round trip with
// 1 ms held at the reflector.
ReflectionFigures reflection(uint32_t reflector_number) {
    ReflectionFigures r;
    r.reflector_number = reflector_number;
    r.receive_time = {1, 0};
    r.send_time = {1, 1};
    r.delays.rtt_usec = 4000;
    r.delays.intd_usec = 1000;
    return r;
}

char fate_letter(PacketFate fate) {
    switch (fate) {
    case PacketFate::kReflected:
        return 'R';
    case PacketFate::kLost:
        return 'L';
    case PacketFate::kSendFailed:
        return 'F';
    }
    return '?';
}

char arrival_letter(Arrival arrival) {
    switch (arrival) {
    case Arrival::kMatched:
        return 'm';
    case Arrival::kImplausible:
        return 'i';
    case Arrival::kLate:
        return 'l';
    case Arrival::kDuplicate:
        return 'd';
    case Arrival::kUnknownSequence:
        return 'u';
    }
    return '?';
}

struct Datagram {
    int msec;                   // when it arrives
    uint32_t sender_number;
    uint32_t reflector_number;
    bool plausible = true;
};

struct DrivenRun {
    std::string arrivals;  // one letter per datagram, in arrival order
    std::string fates;     // one letter per outcome, in release order
    std::vector<uint32_t> released_sequences;
    std::vector<int> released_msec;  // when each outcome came out
    LossCounts counts;
    std::size_t most_in_flight = 0;
};

// Drives the engine as an event loop would, one test-clock millisecond at a
// time up to `end_msec`: deadlines, then a due send, then the datagrams of
// that millisecond, then the outcomes, applied to loss counts.
DrivenRun drive(const PacedEngine::Settings &settings, const std::vector<Datagram> &datagrams, int end_msec) {
    PacedEngine engine(settings, at(0));
    DrivenRun run;
    for (int t = 0; t <= end_msec; ++t) {
        engine.expire(at(t));
        if (const auto due = engine.next_send(); due && *due <= at(t)) {
            engine.sent(at(t), SentPacket{});
            run.most_in_flight = std::max(run.most_in_flight, engine.in_flight());
        }
        for (const Datagram &d : datagrams) {
            if (d.msec == t) {
                ReflectionFigures r = reflection(d.reflector_number);
                if (!d.plausible) {
                    r.receive_time = {0, 0};
                }
                run.arrivals += arrival_letter(engine.arrive(d.sender_number, r, at(t)));
            }
        }
        while (const auto outcome = engine.next_outcome()) {
            run.fates += fate_letter(outcome->fate);
            run.released_sequences.push_back(outcome->sequence);
            run.released_msec.push_back(t);
            if (outcome->fate == PacketFate::kReflected) {
                count_reflection(&run.counts, outcome->sequence, outcome->reflection.reflector_number);
            } else if (outcome->fate == PacketFate::kLost) {
                count_lost(&run.counts);
            }
        }
    }
    return run;
}

// Five packets at 0, 10, 20, 30 and 40 ms, each waiting 50 ms.
const PacedEngine::Settings kPaced{PacedEngine::Pacing::kPaced, milliseconds(10), milliseconds(50), 5};

TEST(PacedEngine, ArrivalOrders) {
    const struct {
        const char *name;
        std::vector<Datagram> datagrams;
        const char *arrivals;
        const char *fates;
        uint32_t lost, forward, backward;
    } rows[] = {
        {"in order", {{5, 0, 0}, {15, 1, 1}, {25, 2, 2}, {35, 3, 3}, {45, 4, 4}}, "mmmmm", "RRRRR", 0, 0, 0},
        // Packet 1's reflection overtaken by packet 2's on the way back.
        {"reordered", {{5, 0, 0}, {25, 2, 2}, {27, 1, 1}, {35, 3, 3}, {45, 4, 4}}, "mmmmm", "RRRRR", 0, 0, 0},
        // Reflected by the reflector, but after its deadline (10 + 50): lost
        // for good, and the split calls it a backward loss.
        {"late", {{5, 0, 0}, {25, 2, 2}, {35, 3, 3}, {45, 4, 4}, {60, 1, 1}}, "mmmml", "RLRRR", 1, 0, 1},
        {"just before the deadline", {{5, 0, 0}, {59, 1, 1}, {25, 2, 2}, {35, 3, 3}, {45, 4, 4}}, "mmmmm", "RRRRR",
         0, 0, 0},
        {"duplicate", {{5, 0, 0}, {15, 1, 1}, {17, 1, 1}, {25, 2, 2}, {35, 3, 3}, {45, 4, 4}, {80, 2, 2}},
         "mmdmmmd", "RRRRR", 0, 0, 0},
        // A number never sent, and one not sent yet.
        {"unknown", {{5, 0, 0}, {15, 1, 1}, {16, 7, 7}, {17, 2, 2}, {25, 2, 2}, {35, 3, 3}, {45, 4, 4}}, "mmuummm",
         "RRRRR", 0, 0, 0},
        // Packet 3 never reached the reflector: its numbers run on without a gap.
        {"lost forward", {{5, 0, 0}, {15, 1, 1}, {25, 2, 2}, {45, 4, 3}}, "mmmm", "RRRLR", 1, 1, 0},
        {"lost backward", {{5, 0, 0}, {15, 1, 1}, {25, 2, 2}, {45, 4, 4}}, "mmmm", "RRRLR", 1, 0, 1},
        // A reflection whose times cannot be right is refused before its
        // number is looked at; its packet is then lost.
        {"implausible", {{5, 0, 0}, {15, 1, 1, false}, {25, 2, 2}, {35, 3, 3}, {45, 4, 4}}, "mimmm", "RLRRR", 1, 0,
         1},
        {"all lost", {}, "", "LLLLL", 5, 0, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const DrivenRun run = drive(kPaced, row.datagrams, 200);
        EXPECT_EQ(run.arrivals, row.arrivals);
        EXPECT_EQ(run.fates, row.fates);
        EXPECT_EQ(run.released_sequences, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
        EXPECT_EQ(run.counts.lost_msg, row.lost);
        EXPECT_EQ(run.counts.fw_lost_msg, row.forward);
        EXPECT_EQ(run.counts.sw_lost_msg, row.backward);
    }
}

TEST(PacedEngine, OutcomesWaitForEveryEarlierPacket) {
    // Packets 1 to 4 come back at once; packet 0 never does. Nothing is
    // released before packet 0's deadline (50 ms), then all five together.
    const DrivenRun run = drive(kPaced, {{15, 1, 1}, {25, 2, 2}, {35, 3, 3}, {45, 4, 4}}, 200);
    EXPECT_EQ(run.fates, "LRRRR");
    EXPECT_EQ(run.released_msec, (std::vector<int>{50, 50, 50, 50, 50}));
    // Reflections in time: each is released as it comes.
    const DrivenRun prompt = drive(kPaced, {{5, 0, 0}, {15, 1, 1}, {25, 2, 2}, {35, 3, 3}, {45, 4, 4}}, 200);
    EXPECT_EQ(prompt.released_msec, (std::vector<int>{5, 15, 25, 35, 45}));
}

TEST(PacedEngine, InFlightStaysWithinTimeoutOverInterval) {
    const PacedEngine::Settings settings{PacedEngine::Pacing::kPaced, milliseconds(10), milliseconds(50), 100};
    const DrivenRun run = drive(settings, {}, 2000);
    EXPECT_EQ(run.fates, std::string(100, 'L'));
    EXPECT_EQ(run.most_in_flight, 5u);
}

TEST(PacedEngine, PacedScheduleIgnoresReplies) {
    PacedEngine engine(kPaced, at(0));
    EXPECT_EQ(engine.next_send(), at(0));
    engine.sent(at(0), {});
    EXPECT_EQ(engine.next_send(), at(10));  // with a packet in flight
    EXPECT_EQ(engine.next_wake(), at(10));
    engine.sent(at(13), {});                // a little late: the schedule holds
    EXPECT_EQ(engine.next_send(), at(20));
    engine.sent(at(31), {});                // a whole slot missed: no burst
    EXPECT_EQ(engine.next_send(), at(41));
    EXPECT_EQ(engine.arrive(0, reflection(0), at(42)), Arrival::kMatched);
    EXPECT_EQ(engine.next_send(), at(41));  // a reply changes nothing
    engine.send_failed(at(41));             // a failed send takes its slot
    EXPECT_EQ(engine.next_send(), at(51));
    engine.sent(at(51), {});
    EXPECT_EQ(engine.next_send(), std::nullopt);  // five started
    EXPECT_EQ(engine.next_deadline(), at(13 + 50));
    EXPECT_EQ(engine.next_wake(), at(13 + 50));
    engine.expire(at(200));
    std::string fates;
    while (const auto outcome = engine.next_outcome()) {
        fates += fate_letter(outcome->fate);
    }
    EXPECT_EQ(fates, "RLLFL");
    EXPECT_TRUE(engine.done());
    EXPECT_EQ(engine.next_wake(), std::nullopt);
}

TEST(PacedEngine, StopAndWait) {
    const PacedEngine::Settings settings{PacedEngine::Pacing::kStopAndWait, milliseconds(10), milliseconds(50), 0};
    PacedEngine engine(settings, at(0));
    engine.sent(at(0), {});
    EXPECT_EQ(engine.next_send(), std::nullopt);  // one in flight at a time
    EXPECT_EQ(engine.next_wake(), at(50));
    EXPECT_EQ(engine.arrive(0, reflection(0), at(3)), Arrival::kMatched);
    EXPECT_EQ(engine.next_send(), at(10));  // the interval after the send
    engine.sent(at(10), {});
    EXPECT_EQ(engine.arrive(1, reflection(1), at(25)), Arrival::kMatched);
    EXPECT_EQ(engine.next_send(), at(25));  // a round trip above the interval: at once
    engine.sent(at(25), {});
    engine.expire(at(75));
    EXPECT_EQ(engine.next_send(), at(75));  // after a loss: at once
    engine.sent(at(76), {});
    EXPECT_EQ(engine.arrive(2, reflection(2), at(77)), Arrival::kLate);  // the earlier packet's, too late
    EXPECT_EQ(engine.arrive(0, reflection(0), at(78)), Arrival::kDuplicate);
    EXPECT_EQ(engine.arrive(3, reflection(3), at(79)), Arrival::kMatched);
    std::string fates;
    while (const auto outcome = engine.next_outcome()) {
        fates += fate_letter(outcome->fate);
    }
    EXPECT_EQ(fates, "RRLR");
    EXPECT_FALSE(engine.done());  // no end with count 0
}

TEST(PacedEngine, OutcomeCarriesWhatWasSentAndReflected) {
    PacedEngine engine(kPaced, at(0));
    const SentPacket sent{{0x12345678, 0x9abcdef0}, 0x0180};
    engine.sent(at(0), sent);
    ReflectionFigures r = reflection(77);
    r.backward_ttl = 63;
    ASSERT_EQ(engine.arrive(0, r, at(4)), Arrival::kMatched);
    const auto outcome = engine.next_outcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->sequence, 0u);
    EXPECT_EQ(outcome->sent_at, at(0));
    EXPECT_EQ(outcome->sent.send_time.fractional, 0x9abcdef0u);
    EXPECT_EQ(outcome->sent.error_estimate, 0x0180);
    EXPECT_EQ(outcome->reflection.reflector_number, 77u);
    EXPECT_EQ(outcome->reflection.backward_ttl, 63);
    EXPECT_FALSE(engine.next_outcome());  // each outcome once
}

TEST(PacedEngine, LateAndDuplicateBeyondTheReleasedPackets) {
    // Reflections of packets released long ago are still told apart.
    const PacedEngine::Settings settings{PacedEngine::Pacing::kPaced, milliseconds(1), milliseconds(5), 0};
    PacedEngine engine(settings, at(0));
    engine.sent(at(0), {});
    engine.sent(at(1), {});
    ASSERT_EQ(engine.arrive(1, reflection(1), at(2)), Arrival::kMatched);
    for (int t = 2; t < 500; ++t) {
        engine.sent(at(t), {});
        engine.expire(at(t));
        while (engine.next_outcome()) {
        }
    }
    EXPECT_EQ(engine.arrive(0, reflection(0), at(500)), Arrival::kLate);
    EXPECT_EQ(engine.arrive(1, reflection(1), at(500)), Arrival::kDuplicate);
    EXPECT_EQ(engine.arrive(500, reflection(0), at(500)), Arrival::kUnknownSequence);
}

TEST(ReflectionPlausible, Rule) {
    const struct {
        const char *name;
        TWAMPTimestamp t2, t3;
        uint64_t rtt_usec;
        int64_t intd_usec;
        bool plausible;
    } rows[] = {
        {"ordinary", {5, 0}, {5, 100}, 4000, 1000, true},
        {"held for the whole round trip", {5, 0}, {5, 100}, 4000, 4000, true},
        {"receive time zero", {0, 0}, {5, 100}, 4000, 1000, false},
        {"send time zero", {5, 0}, {0, 0}, 4000, 1000, false},
        {"only a fraction", {0, 1}, {0, 2}, 4000, 1000, true},
        {"send before receive", {5, 100}, {5, 0}, 4000, -1, false},
        {"held longer than the round trip", {5, 0}, {6, 0}, 4000, 4001, false},
        // A T4 before T1: the unsigned round trip wrapped.
        {"round trip below zero", {5, 0}, {5, 100}, static_cast<uint64_t>(-3), 0, false},
        {"plain echo's 10^16 ms", {5, 0}, {5, 100}, 18000000000000000000ull, 1000, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ReflectionFigures r;
        r.receive_time = row.t2;
        r.send_time = row.t3;
        r.delays.rtt_usec = row.rtt_usec;
        r.delays.intd_usec = row.intd_usec;
        EXPECT_EQ(reflection_plausible(r), row.plausible);
    }
}

}  // namespace
