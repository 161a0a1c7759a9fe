// The STAMP reflector in the server's loop with test clocks: REFWAIT joins
// the loop's deadlines and ends an idle session with its forward-loss line;
// the caps and summaries that keep a flood out of the log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/address.h"
#include "common/stamp.h"
#include "server/deadlines.h"
#include "server/stamp_reflector.h"
#include "tests/harness/text.h"
#include "tests/server/control_peer.h"
#include "tests/server/server_fixture.h"

namespace {

using namespace std::chrono_literals;

StampSettings allow_loopback(std::size_t sessions = kStampSessionsDefault) {
    StampSettings settings;
    settings.enabled = true;
    AllowPrefix prefix;
    EXPECT_EQ(parse_allow_prefix("127.0.0.0/8", &prefix), nullptr);
    settings.allow.add(prefix);
    settings.sessions = sessions;
    return settings;
}

// What a FILE has received so far.
std::string contents(FILE *file) {
    fflush(file);
    std::string text;
    rewind(file);
    char chunk[4096];
    std::size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, got);
    }
    return text;
}

class StampInTheLoop : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        log.reset(tmpfile());
        ASSERT_NE(log, nullptr);
        unique_fd fd = open_stamp_socket(AF_INET, 0);
        ASSERT_TRUE(fd.valid());
        port = ntohs(socket_local_port(fd.get()));
        const int watched = fd.get();
        reflector.emplace(std::move(fd), allow_loopback(), 1, log.get());
        state->stamp = &*reflector;
        ASSERT_TRUE(watch_descriptor(*state, watched, {Watched::kStamp}));
        sender = peer::udp_socket(AF_INET, "127.0.0.1", &sender_port);
    }

    // One request through a pass of the loop; its reply's length (-1: none).
    int reflect(uint32_t seq) {
        EXPECT_TRUE(peer::send_test_packet(sender.get(), AF_INET, "127.0.0.1", port, seq, kStampBaseLength));
        pass();
        ReflectorUPacket back;
        return peer::receive_datagram(sender.get(), &back, 2000ms);
    }

    struct FileCloser {
        void operator()(FILE *f) const { fclose(f); }
    };
    std::unique_ptr<FILE, FileCloser> log;
    std::optional<StampReflector> reflector;
    uint16_t port = 0;
    unique_fd sender;
    uint16_t sender_port = 0;
};

// A duplicate of an older, counted request leaves the loss as it was; the
// duplicates get a line of their own.
TEST_F(StampInTheLoop, DuplicatesAreCountedApartFromTheLoss) {
    for (const uint32_t seq : {0u, 2u, 0u, 1u}) {
        ASSERT_EQ(reflect(seq), 44);
    }
    now += 900u * 1000000u;
    pass();
    const std::string sender = "STAMP session [127.0.0.1]:" + std::to_string(sender_port);
    EXPECT_EQ(contents(log.get()),
              sender + ", FW Lost packets: 0/3, FW Loss Ratio: 0.00%\n" + sender + ", Duplicates: 1\n");
}

TEST_F(StampInTheLoop, IdleSessionEndsAtRefwaitWithItsForwardLoss) {
    ASSERT_EQ(reflect(0), 44);
    ASSERT_EQ(reflect(2), 44);  // 1 lost on the way
    const uint64_t last_packet = now;
    std::optional<uint64_t> deadline = stamp_deadline(*state);
    ASSERT_TRUE(deadline.has_value());
    EXPECT_EQ(*deadline, last_packet + 900u * 1000000u);
    EXPECT_EQ(nearest_deadline(*state), deadline);  // the loop's wait ends there

    now += 899u * 1000000u;
    pass();
    EXPECT_EQ(contents(log.get()), "");
    now += 1000000u;
    pass();
    EXPECT_EQ(contents(log.get()), "STAMP session [127.0.0.1]:" + std::to_string(sender_port) +
                                       ", FW Lost packets: 1/3, FW Loss Ratio: 33.33%\n");
    EXPECT_FALSE(stamp_deadline(*state).has_value());
    EXPECT_EQ(reflect(5), 44);  // a new session for the same sender
}

// A table of one: each new sender evicts the last. Ten end lines a second,
// the rest summed up when the second is over, and the loop wakes for that.
TEST(StampBookTest, EvictionsAndEndLinesAreCappedAndSummedUp) {
    FILE *log = tmpfile();
    ASSERT_NE(log, nullptr);
    StampBook book(allow_loopback(1), 7, log);
    const StampTime start = stamp_time_of(86400ull * 1000000u);
    uint8_t request[kStampBaseLength] = {};
    TestReceipt receipt;
    receipt.packet = request;
    StampReply reply;
    ReplyControl control;
    constexpr int kSenders = 16;
    for (int i = 0; i < kSenders; i++) {
        const sockaddr_storage source = loopback_peer("127.0.0.9");
        sockaddr_storage from = source;
        set_address_port(&from, htons(static_cast<uint16_t>(30000 + i)));
        EXPECT_EQ(take_stamp_datagram(book, receipt, sizeof request, from, 0x8001, start, &reply, &control),
                  kStampBaseLength);
    }
    stamp_housekeeping(book, start);
    std::string text = contents(log);
    EXPECT_EQ(harness::count_of(text, "STAMP session [127.0.0.9]:"), 10) << text;
    EXPECT_EQ(harness::count_of(text, "15 STAMP sessions evicted\n"), 1) << text;
    EXPECT_EQ(harness::count_of(text, "more STAMP session ends not shown"), 0) << text;

    const std::optional<StampTime> due = stamp_next_deadline(book);
    ASSERT_TRUE(due.has_value());
    EXPECT_EQ(*due, start + 1s);
    stamp_housekeeping(book, *due);
    text = contents(log);
    EXPECT_EQ(harness::count_of(text, "5 more STAMP session ends not shown\n"), 1) << text;
    EXPECT_EQ(stamp_next_deadline(book), start + kStampRefwait);  // the one session left

    stamp_stop(book);
    text = contents(log);
    EXPECT_EQ(harness::count_of(text, "STAMP session [127.0.0.9]:30015, FW Lost packets: 0/1"), 1) << text;
    EXPECT_EQ(harness::count_of(text, "STAMP datagrams dropped: 0 "), 1) << text;
    fclose(log);
}

// The cap on session-end lines holds while the server runs; at the stop
// every session's end line is written. --stamp-idle sets the idle time.
TEST(StampBookTest, StopWritesEverySessionEndAndIdleTimeIsSet) {
    FILE *log = tmpfile();
    ASSERT_NE(log, nullptr);
    StampSettings settings = allow_loopback(64);
    settings.idle = 30s;
    StampBook book(settings, 7, log);
    const StampTime start = stamp_time_of(86400ull * 1000000u);
    uint8_t request[kStampBaseLength] = {};
    TestReceipt receipt;
    receipt.packet = request;
    StampReply reply;
    ReplyControl control;
    constexpr int kSenders = 25;
    for (int i = 0; i < kSenders; i++) {
        sockaddr_storage from = loopback_peer("127.0.0.9");
        set_address_port(&from, htons(static_cast<uint16_t>(30000 + i)));
        EXPECT_EQ(take_stamp_datagram(book, receipt, sizeof request, from, 0x8001, start, &reply, &control),
                  kStampBaseLength);
    }
    EXPECT_EQ(stamp_next_deadline(book), start + 30s);
    stamp_stop(book);
    const std::string text = contents(log);
    EXPECT_EQ(harness::count_of(text, "STAMP session [127.0.0.9]:"), kSenders) << text;
    EXPECT_EQ(harness::count_of(text, "not shown"), 0) << text;
    fclose(log);
}

// Dropped datagrams use no session number and are counted by reason.
TEST(StampBookTest, DroppedDatagramsUseNoNumber) {
    FILE *log = tmpfile();
    ASSERT_NE(log, nullptr);
    StampBook book(allow_loopback(), 7, log);
    const StampTime at = stamp_time_of(1000000);
    uint8_t request[kStampMaxPacket] = {};
    TestReceipt receipt;
    receipt.packet = request;
    StampReply reply;
    ReplyControl control;
    const sockaddr_storage insider = loopback_peer();
    struct Case {
        sockaddr_storage from;
        int received;
        int flags;
        std::size_t reply;
    };
    const Case cases[] = {
        {loopback_peer("10.0.0.1"), 44, 0, 0},
        {insider, 13, 0, 0},
        {insider, 0, 0, 0},
        {insider, 1472, MSG_TRUNC, 0},
        {insider, 14, 0, 44},
        {insider, 1472, 0, 1472},
    };
    uint32_t expected_number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.received);
        receipt.message.msg_flags = c.flags;
        const std::size_t length =
            take_stamp_datagram(book, receipt, c.received, c.from, 0x8001, at, &reply, &control);
        ASSERT_EQ(length, c.reply);
        if (length != 0) {
            uint32_t number;
            std::memcpy(&number, reply.octets, 4);
            EXPECT_EQ(ntohl(number), expected_number++);
        }
    }
    EXPECT_EQ(book.limits->drops.not_allowed, 1u);
    EXPECT_EQ(book.limits->drops.too_short, 2u);
    EXPECT_EQ(book.limits->drops.too_long, 1u);
    fclose(log);
}

}  // namespace
