/*
 * Tests the test harness itself: the private network namespace, the running of child programs and
 * the packet filter. The namespace is entered first wherever a test binds the control port or
 * installs a filter. Filter tests then send four numbered datagrams over loopback and compare the
 * numbers that arrive.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "tests/harness/loopback_udp.h"
#include "tests/harness/packet_filter.h"

#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"

using namespace std::chrono_literals;

// Port 862 is below 1024 and normally needs privilege, yet the probe holds it as uid 65534.
TEST(Harness, UnprivilegedProgramBindsControlPortInPrivateNamespace) {
    std::string error;
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;

    harness::ProgramRun probe;
    ASSERT_TRUE(probe.start(BIND_PROBE_BINARY, {}, {}, &error)) << error;
    // The probe prints this line only after listen succeeded, so waiting for it keeps the port
    // check below from running too early.
    ASSERT_TRUE(probe.wait_for_out("bound 862 as uid 65534\n", 10s)) << probe.err();
    EXPECT_TRUE(harness::tcp_listening(862));
    EXPECT_GE(probe.count_fds(), 4);  // stdin, stdout, stderr, the listener

    probe.stop();
    EXPECT_FALSE(probe.running());
    // With the process gone there are no descriptors to count, and -1 reports that.
    EXPECT_EQ(probe.count_fds(), -1);
}

// Both streams are captured separately, and the exit status 3 is passed on unchanged.
TEST(Harness, RunToExitCapturesStatusAndStreams) {
    const harness::Finished done = harness::run_to_exit("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(done.exited);
    EXPECT_EQ(done.status, 3);
    EXPECT_EQ(done.out, "out\n");
    EXPECT_EQ(done.err, "err\n");
}

TEST(Harness, PacketFilterDropsTheChosenDatagramOnly) {
    std::string error;
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    harness::PacketFilter filter;
    ASSERT_TRUE(filter.install(&error)) << error;

    unique_fd receiver;
    unique_fd sender;
    sockaddr_in addr;
    ASSERT_TRUE(harness::loopback_udp(&receiver, &sender, &addr)) << strerror(errno);
    // The number sits in the second payload word, at octet 4; the datagram numbered 2 is the one
    // to go missing.
    ASSERT_TRUE(filter.drop(harness::PacketFilter::Port::kDestination, ntohs(addr.sin_port), 4, 2, &error)) << error;

    for (uint32_t seq = 0; seq < 4; ++seq) {
        const uint32_t payload[2] = {htonl(100), htonl(seq)};
        ASSERT_EQ(sendto(sender.get(), payload, sizeof payload, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr),
                  8);
    }
    std::vector<uint32_t> arrived;
    uint32_t payload[2];
    // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop; a missing
    // datagram therefore cannot block the test.
    while (recv(receiver.get(), payload, sizeof payload, MSG_DONTWAIT) == 8) {
        arrived.push_back(ntohl(payload[1]));
    }
    EXPECT_EQ(arrived, (std::vector<uint32_t>{0, 1, 3}));
    EXPECT_EQ(filter.dropped(), 1);
}

// Changes one bit in datagram 2 and expects all four to arrive in order, the first word untouched.
TEST(Harness, PacketFilterAltersTheChosenDatagramOnlyAndItStillArrives) {
    std::string error;
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    harness::PacketFilter filter;
    ASSERT_TRUE(filter.install(&error)) << error;

    unique_fd receiver;
    unique_fd sender;
    sockaddr_in addr;
    ASSERT_TRUE(harness::loopback_udp(&receiver, &sender, &addr)) << strerror(errno);
    ASSERT_TRUE(filter.alter(harness::PacketFilter::Port::kDestination, ntohs(addr.sin_port), 2, 5, 0x10, &error))
        << error;

    for (uint32_t seq = 0; seq < 4; ++seq) {
        const uint32_t payload[2] = {htonl(100), htonl(seq)};
        ASSERT_EQ(sendto(sender.get(), payload, sizeof payload, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr),
                  8);
    }
    std::vector<uint32_t> arrived;
    uint32_t payload[2];
    while (recv(receiver.get(), payload, sizeof payload, MSG_DONTWAIT) == 8) {
        EXPECT_EQ(ntohl(payload[0]), 100u);
        arrived.push_back(ntohl(payload[1]));
    }
    // Octet 5 is the second octet of the second word: its 0x10 bit is 1 << 20.
    EXPECT_EQ(arrived, (std::vector<uint32_t>{0, 1, 2 ^ (1u << 20), 3}));
    // The altered datagram is counted here too, although it arrived.
    EXPECT_EQ(filter.dropped(), 1);
}
