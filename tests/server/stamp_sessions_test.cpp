// The STAMP session table: its bound, longest-idle eviction, idle expiry on a
// test clock, the per-session counters, and lookups that stay right through
// heavy churn.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "server/stamp_sessions.h"
#include "tests/common/address_from_text.h"

namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// The table takes the current time as an argument, so these tests state every moment as an offset
// from here and never sleep. Only differences between the moments matter.
const Clock::time_point kStart{};  // the test clock: any point on the steady clock

// Only the sender port varies between calls that leave the local address alone, so one port number
// stands for one session throughout these tests. The SSID stays at its default.
StampSessionKey key_of(uint16_t sender_port, const char *local = "192.0.2.1") {
    return stamp_session_key(address_of("198.51.100.7", sender_port), address_of(local, 862));
}

// The key holds the port in network order; converting it back lets a test compare it with the
// plain number it gave to key_of.
uint16_t sender_port_of(const StampSession &s) { return ntohs(s.key.sender_port); }

TEST(StampSessionKeys, TheFourTupleAndItsIpv4MappedForm) {
    const StampSessionKey plain = stamp_session_key(address_of("198.51.100.7", 40000), address_of("192.0.2.1", 862));
    const StampSessionKey mapped =
        stamp_session_key(address_of("::ffff:198.51.100.7", 40000), address_of("::ffff:192.0.2.1", 862));
    // Comparing raw memory is stricter than comparing fields: padding octets count too, so both
    // forms have to produce the same key octet for octet.
    EXPECT_EQ(std::memcmp(&plain, &mapped, sizeof plain), 0);
    // A key built from the mapped form turns back into a plain AF_INET address, with the port
    // still in network order.
    const sockaddr_storage back = stamp_session_sender(mapped);
    EXPECT_EQ(back.ss_family, AF_INET);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in &>(back).sin_port, htons(40000));

    // Eight places for seven keys: no eviction can lower the count, and one session too many would
    // still fit and show up as size 8.
    StampSessionTable table(8, 1);
    std::optional<StampSession> evicted;
    const StampSessionKey keys[] = {
        plain,
        stamp_session_key(address_of("198.51.100.7", 40001), address_of("192.0.2.1", 862)),    // sender port
        stamp_session_key(address_of("198.51.100.8", 40000), address_of("192.0.2.1", 862)),    // sender address
        stamp_session_key(address_of("198.51.100.7", 40000), address_of("192.0.2.2", 862)),    // local address
        stamp_session_key(address_of("198.51.100.7", 40000), address_of("192.0.2.1", 50000)),  // local port
        stamp_session_key(address_of("2001:db8::7", 40000), address_of("2001:db8::1", 862)),
        stamp_session_key(address_of("198.51.100.7", 40000), address_of("192.0.2.1", 862), htons(0x1234)),  // SSID
    };
    for (const StampSessionKey &k : keys) {
        table.touch(k, kStart, &evicted);
    }
    // The mapped key has to land on the session that the plain key opened, which keeps the size at
    // seven.
    table.touch(mapped, kStart, &evicted);
    EXPECT_EQ(table.size(), 7u);
    // The last key differs from the first only in its SSID, so finding it, and finding nothing for
    // 0x1235, shows that the SSID is part of a session's identity.
    EXPECT_NE(table.find(keys[6]), nullptr);
    EXPECT_EQ(table.find(stamp_session_key(address_of("198.51.100.7", 40000), address_of("192.0.2.1", 862),
                                           htons(0x1235))),
              nullptr);
}

TEST(StampSessionTable, CountersArePerSession) {
    StampSessionTable table(4, 7);
    std::optional<StampSession> evicted;
    // Session A: sender numbers 5, 6, 9 (7 and 8 lost on the way in).
    for (uint32_t seq : {5u, 6u, 9u}) {
        // The reply number counts answered packets and ignores gaps in the sender's numbers: 5, 6
        // and 9 get 0, 1 and 2.
        StampSession &a = table.touch(key_of(1000), kStart, &evicted);
        EXPECT_EQ(stamp_session_reply_number(&a, seq), seq == 5 ? 0u : (seq == 6 ? 1u : 2u));
    }
    StampSession &b = table.touch(key_of(2000), kStart, &evicted);
    EXPECT_EQ(stamp_session_reply_number(&b, 100), 0u);  // its own counter, from 0
    StampSession &a = table.touch(key_of(1000), kStart, &evicted);
    // Sender numbers 5 to 9 span five packets, of which three arrived: five sent, two lost, and 3
    // as the next reply number. The touch just above added nothing, since only
    // stamp_session_reply_number moves the counters.
    EXPECT_EQ(a.fw_msg, 5u);
    EXPECT_EQ(a.fw_lst_msg, 2u);
    EXPECT_EQ(a.seq_nb, 3u);
    EXPECT_FALSE(evicted.has_value());
}

TEST(StampSessionTable, FullTableEvictsTheLongestIdle) {
    StampSessionTable table(3, 7);
    std::optional<StampSession> evicted;
    table.touch(key_of(1), kStart + seconds(1), &evicted);
    table.touch(key_of(2), kStart + seconds(2), &evicted);
    table.touch(key_of(3), kStart + seconds(3), &evicted);
    table.touch(key_of(1), kStart + seconds(4), &evicted);  // 1 is fresh again; 2 is now the longest idle
    ASSERT_FALSE(evicted.has_value());

    std::vector<uint16_t> order;
    for (uint16_t port : {4, 5, 6}) {
        // The new sessions arrive at 8, 9 and 10 seconds, later than any of the first three, so
        // those leave in the order they were last seen: port 2 at 2 s, port 3 at 3 s, port 1 at 4
        // s.
        StampSession &s = table.touch(key_of(port), kStart + seconds(4 + port), &evicted);
        ASSERT_TRUE(evicted.has_value());
        order.push_back(sender_port_of(*evicted));
        EXPECT_EQ(sender_port_of(s), port);
        EXPECT_EQ(table.size(), 3u);
    }
    EXPECT_EQ(order, (std::vector<uint16_t>{2, 3, 1}));

    // An evicted sender comes back as a new session: numbers from 0 again.
    table.touch(key_of(2), kStart + seconds(20), &evicted);
    // The touch before this one opened the session; this one finds it again with the counters
    // still at zero, because touching alone counts no packet.
    StampSession &again = table.touch(key_of(2), kStart + seconds(20), &evicted);
    EXPECT_EQ(again.seq_nb, 0u);
    EXPECT_EQ(again.fw_msg, 0u);
}

TEST(StampSessionTable, IdleSessionsEndAfterRefwait) {
    StampSessionTable table(kStampSessionsDefault, 7);
    std::optional<StampSession> evicted;
    EXPECT_FALSE(table.next_expiry().has_value());
    table.touch(key_of(1), kStart, &evicted);
    table.touch(key_of(2), kStart + seconds(100), &evicted);
    table.touch(key_of(1), kStart + seconds(200), &evicted);  // keeps session 1 alive
    // The next expiry follows the longest idle session. Session 1 was opened first but seen again
    // at 200 s, so session 2, last seen at 100 s, sets the time.
    ASSERT_EQ(table.next_expiry(), kStart + seconds(100) + kStampRefwait);

    std::vector<uint16_t> ended;
    auto on_end = [&](const StampSession &s) { ended.push_back(sender_port_of(s)); };
    // The limit is inclusive: one second short of the wait nothing ends, and at exactly the full
    // wait the session does.
    EXPECT_EQ(table.expire_idle(kStart + seconds(100) + kStampRefwait - seconds(1), on_end), 0u);
    EXPECT_EQ(table.expire_idle(kStart + seconds(100) + kStampRefwait, on_end), 1u);
    EXPECT_EQ(ended, (std::vector<uint16_t>{2}));
    EXPECT_EQ(table.next_expiry(), kStart + seconds(200) + kStampRefwait);

    table.touch(key_of(3), kStart + seconds(1000), &evicted);
    // Ending everything reports the remaining sessions through the same callback, longest idle
    // first, and leaves no expiry to wait for.
    table.end_all(on_end);
    EXPECT_EQ(ended, (std::vector<uint16_t>{2, 1, 3}));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.next_expiry().has_value());
}

// Random touches and expiries against a plain map: every lookup finds its
// own session, evictions take the longest idle, and the bound holds. This is
// what catches a broken probe run after a deletion.
TEST(StampSessionTable, StaysRightThroughChurn) {
    // With 200 possible ports for 64 places, the table fills early and new ports keep forcing
    // evictions.
    constexpr std::size_t kCapacity = 64;
    StampSessionTable table(kCapacity, 12345);
    std::map<uint16_t, std::pair<Clock::time_point, uint32_t>> model;  // port -> last seen, replies
    // The fixed seed makes each run take the same steps, so a failure can be repeated from the
    // port and step it prints.
    std::mt19937 random(99);
    std::optional<StampSession> evicted;
    Clock::time_point now = kStart;
    for (int step = 0; step < 20000; ++step) {
        now += std::chrono::milliseconds(random() % 200);
        // Ordinary steps advance by less than 0.2 s. An occasional jump of half the wait lets
        // sessions that stay untouched across jumps reach their expiry.
        if (random() % 500 == 0) {
            now += kStampRefwait / 2;
            table.expire_idle(now, [&](const StampSession &s) {
                // A failed ASSERT here leaves only the lambda, not the test.
                ASSERT_EQ(model.count(sender_port_of(s)), 1u);
                EXPECT_LE(model[sender_port_of(s)].first + kStampRefwait, now);
                model.erase(sender_port_of(s));
            });
        }
        const uint16_t port = static_cast<uint16_t>(random() % 200);
        StampSession &s = table.touch(key_of(port), now, &evicted);
        // The same optional is reused on each step, so touch has to leave it empty when nothing
        // was evicted; a stale value would name a port the model has already dropped.
        if (evicted) {
            const uint16_t gone = sender_port_of(*evicted);
            ASSERT_EQ(model.count(gone), 1u);
            // The model does not have the new arrival's time yet, so this compares the sessions as
            // they stood before the touch. Equal times are allowed, since the clock may advance by
            // zero.
            for (const auto &[other, entry] : model) {
                EXPECT_LE(model[gone].first, entry.first) << "evicted " << gone << " before " << other;
            }
            model.erase(gone);
        }
        // A port missing from the model starts here with zero replies, so a session that is new or
        // back after eviction has to start at 0 as well.
        auto &entry = model[port];
        entry.first = now;
        // Each session's reply count acts as its fingerprint: a lookup that reached another port's
        // session would usually show a different number.
        ASSERT_EQ(s.seq_nb, entry.second) << "port " << port << " step " << step;
        stamp_session_reply_number(&s, entry.second);
        entry.second += 1;
        ASSERT_EQ(table.size(), model.size());
        ASSERT_LE(table.size(), kCapacity);
    }
}

// A capacity outside the range is moved to the nearest limit instead of being refused.
TEST(StampSessionTable, CapacityIsClampedToItsRange) {
    EXPECT_EQ(StampSessionTable(0, 1).capacity(), kStampSessionsMin);
    EXPECT_EQ(StampSessionTable(kStampSessionsMax + 1, 1).capacity(), kStampSessionsMax);
}

}  // namespace
