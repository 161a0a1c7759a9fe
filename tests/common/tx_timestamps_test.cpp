// Kernel transmit timestamps on the loopback: every send, or only the sends
// that ask; numbered from 0, between the clock reads around the send, and no
// receive-side control message the receive walk would not know.
#include "common/tx_timestamps.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "common/datagram_receipt.h"
#include "common/socket_options.h"
#include "common/timestamp.h"
#include "tests/harness/loopback_udp.h"

namespace {

uint64_t ntp(const TWAMPTimestamp &t) { return static_cast<uint64_t>(ntohl(t.integer)) << 32 | ntohl(t.fractional); }

bool send_one(int fd, const sockaddr_in &to, bool ask) {
    char octet = 'x';
    iovec iov = {&octet, 1};
    msghdr message = {};
    message.msg_name = const_cast<sockaddr_in *>(&to);
    message.msg_namelen = sizeof to;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    TxTimestampRequest request;
    if (ask) {
        message.msg_control = request.buffer;
        message.msg_controllen = TxTimestampRequest::length;
    }
    return sendmsg(fd, &message, 0) == 1;
}

// Reads the error queue until `want` timestamps came or a bounded number of tries passed.
int collect(int fd, TxTimestamp *out, int want) {
    int got = 0;
    for (int tries = 0; tries < 200 && got < want; ++tries) {
        got += read_tx_timestamps(fd, out + got, want - got);
        if (got < want) {
            usleep(1000);
        }
    }
    return got;
}

TEST(TxTimestamps, EverySendNumberedAndBetweenTheClockReads) {
    unique_fd receiver;
    unique_fd sender;
    sockaddr_in to;
    ASSERT_TRUE(harness::loopback_udp(&receiver, &sender, &to)) << strerror(errno);
    ASSERT_TRUE(request_tx_timestamps(sender.get(), true)) << strerror(errno);
    uint64_t before[3];
    uint64_t after[3];
    for (int i = 0; i < 3; ++i) {
        before[i] = ntp(get_timestamp());
        ASSERT_TRUE(send_one(sender.get(), to, false));
        after[i] = ntp(get_timestamp());
    }
    TxTimestamp stamps[4];
    ASSERT_EQ(collect(sender.get(), stamps, 3), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(stamps[i].id, static_cast<uint32_t>(i));
        EXPECT_LE(before[i], ntp(stamps[i].time));
        EXPECT_LE(ntp(stamps[i].time), after[i]);
    }
    EXPECT_EQ(read_tx_timestamps(sender.get(), stamps, 4), 0);
}

TEST(TxTimestamps, OnlyTheSendsThatAskAndNoReceiveControlMessage) {
    unique_fd receiver;
    unique_fd sender;
    sockaddr_in to;
    ASSERT_TRUE(harness::loopback_udp(&receiver, &sender, &to)) << strerror(errno);
    // The receiving socket asks for transmit times too, as a reflector's does.
    request_ttl_tos(receiver.get());
    request_receive_time(receiver.get());
    ASSERT_TRUE(request_tx_timestamps(receiver.get(), false)) << strerror(errno);
    ASSERT_TRUE(request_tx_timestamps(sender.get(), false)) << strerror(errno);
    ASSERT_TRUE(send_one(sender.get(), to, false));
    ASSERT_TRUE(send_one(sender.get(), to, true));
    ASSERT_TRUE(send_one(sender.get(), to, false));
    ASSERT_TRUE(send_one(sender.get(), to, true));
    TxTimestamp stamps[4];
    ASSERT_EQ(collect(sender.get(), stamps, 2), 2);
    EXPECT_EQ(stamps[0].id, 0u);
    EXPECT_EQ(stamps[1].id, 1u);
    usleep(20000);
    EXPECT_EQ(read_tx_timestamps(sender.get(), stamps, 4), 0);

    // The datagrams arrive with the control data the receive walk knows.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 4; ++i) {
        SenderUPacket packet = {};
        TestReceipt receipt;
        receipt.packet = &packet;
        ASSERT_EQ(receive_test_packet(receiver.get(), &receipt), 1);
        EXPECT_TRUE(receipt.arrival.kernel_time);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
