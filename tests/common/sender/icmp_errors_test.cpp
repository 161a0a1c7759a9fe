// ICMP errors on a test socket's error queue: a closed port on the loopback
// draws a port unreachable that is told apart from the transmit timestamps
// queued beside it; the socket's pending copy of the error fails one plain
// receive, and reading the queue takes it so that no send fails with it;
// each ICMP and ICMPv6 type and code is named.
#include "common/sender/icmp_errors.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/tx_timestamps.h"
#include "common/unique_fd.h"

namespace {

// A port of `family`'s loopback on which nothing listens: bound, read back, closed.
sockaddr_storage closed_port(int family) {
    sockaddr_storage address = {};
    address.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET) {
        reinterpret_cast<sockaddr_in &>(address).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        reinterpret_cast<sockaddr_in6 &>(address).sin6_addr = in6addr_loopback;
    }
    unique_fd probe(socket(family, SOCK_DGRAM, 0));
    socklen_t length = sizeof address;
    if (!probe.valid() || bind(probe.get(), reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        getsockname(probe.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        address.ss_family = AF_UNSPEC;
    }
    return address;
}

struct Drained {
    int times = 0;
    int errors = 0;
    IcmpError first;
};

// Reads the queue until `times` timestamps and `errors` errors came, or a bounded number of tries passed.
Drained drain(int fd, int times, int errors) {
    Drained got;
    for (int tries = 0; tries < 200 && (got.times < times || got.errors < errors); ++tries) {
        TxTimestamp stamps[8];
        IcmpError reports[8];
        const ErrorQueueCounts counts = read_error_queue(fd, stamps, reports);
        if (got.errors == 0 && counts.errors > 0) {
            got.first = reports[0];
        }
        got.times += counts.times;
        got.errors += counts.errors;
        if (got.times < times || got.errors < errors) {
            usleep(1000);
        }
    }
    return got;
}

TEST(IcmpErrors, ClosedPortBesideTheTransmitTimesAndOneRefusedReceive) {
    const struct {
        int family;
        const char *suffix;
    } rows[] = {{AF_INET, " (ICMP)"}, {AF_INET6, " (ICMPv6)"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.family == AF_INET ? "IPv4" : "IPv6");
        const sockaddr_storage to = closed_port(row.family);
        if (to.ss_family == AF_UNSPEC) {
            ADD_FAILURE() << "no loopback of this family: " << strerror(errno);
            continue;
        }
        unique_fd sender(socket(row.family, SOCK_DGRAM, 0));
        ASSERT_TRUE(sender.valid());
        ASSERT_TRUE(request_icmp_errors(sender.get(), row.family)) << strerror(errno);
        ASSERT_TRUE(request_tx_timestamps(sender.get(), true)) << strerror(errno);
        const socklen_t length = row.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        const auto send_one = [&] {
            return sendto(sender.get(), "x", 1, 0, reinterpret_cast<const sockaddr *>(&to), length) == 1;
        };
        char octet;
        ASSERT_TRUE(send_one()) << strerror(errno);
        // Before the queue is read, the error is also the socket's pending
        // one: one plain receive fails with it, the next finds nothing.
        for (int tries = 0; tries < 200 && recv(sender.get(), &octet, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN;
             ++tries) {
            usleep(1000);
        }
        EXPECT_EQ(errno, ECONNREFUSED);
        EXPECT_EQ(recv(sender.get(), &octet, 1, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, EAGAIN);
        ASSERT_TRUE(send_one()) << strerror(errno);
        const Drained got = drain(sender.get(), 2, 2);
        EXPECT_EQ(got.times, 2);
        ASSERT_EQ(got.errors, 2);
        EXPECT_EQ(got.first.kind, IcmpKind::kPortUnreachable);
        EXPECT_EQ(got.first.error, ECONNREFUSED);
        EXPECT_EQ(got.first.destination.ss_family, row.family);
        const std::string port = std::to_string(ntohs(reinterpret_cast<const sockaddr_in &>(to).sin_port));
        const std::string host = row.family == AF_INET ? "127.0.0.1" : "::1";
        EXPECT_EQ(icmp_error_line(got.first), host + " port " + port + ": port unreachable" + row.suffix);
        // The queue read took the second error's pending copy: the next send leaves.
        EXPECT_TRUE(send_one()) << strerror(errno);
        EXPECT_EQ(drain(sender.get(), 1, 1).errors, 1);
        EXPECT_EQ(recv(sender.get(), &octet, 1, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, EAGAIN);
    }
}

TEST(IcmpErrors, EveryTypeAndCodeNamed) {
    const struct {
        uint8_t origin;
        uint8_t type;
        uint8_t code;
        const char *text;
    } rows[] = {
        {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, "port unreachable"},
        {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, "host unreachable"},
        {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_NET_UNREACH, "network unreachable"},
        {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_PKT_FILTERED, "administratively prohibited"},
        {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_HOST_ANO, "administratively prohibited"},
        {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, "packet too big"},
        {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, "type 3 code 2"},
        {SO_EE_ORIGIN_ICMP, ICMP_TIME_EXCEEDED, 0, "time exceeded"},
        {SO_EE_ORIGIN_ICMP6, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOPORT, "port unreachable"},
        {SO_EE_ORIGIN_ICMP6, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADDR, "host unreachable"},
        {SO_EE_ORIGIN_ICMP6, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOROUTE, "network unreachable"},
        {SO_EE_ORIGIN_ICMP6, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADMIN, "administratively prohibited"},
        {SO_EE_ORIGIN_ICMP6, ICMP6_PACKET_TOO_BIG, 0, "packet too big"},
        {SO_EE_ORIGIN_ICMP6, ICMP6_TIME_EXCEEDED, 0, "time exceeded"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        ErrorQueueEntry entry;
        entry.has_report = true;
        entry.report.ee_origin = row.origin;
        entry.report.ee_type = row.type;
        entry.report.ee_code = row.code;
        IcmpError error;
        ASSERT_TRUE(icmp_error_of(entry, &error));
        EXPECT_EQ(icmp_kind_text(error), row.text);
    }
    // A transmit timestamp's entry is no ICMP error.
    ErrorQueueEntry stamp;
    stamp.has_report = true;
    stamp.report.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
    IcmpError error;
    EXPECT_FALSE(icmp_error_of(stamp, &error));
}

TEST(IcmpErrors, LineNamesARouterThatReported) {
    IcmpError error;
    error.kind = IcmpKind::kHostUnreachable;
    auto &to = reinterpret_cast<sockaddr_in &>(error.destination);
    to.sin_family = AF_INET;
    to.sin_port = htons(862);
    inet_pton(AF_INET, "198.18.0.2", &to.sin_addr);
    auto &by = reinterpret_cast<sockaddr_in &>(error.offender);
    by.sin_family = AF_INET;
    inet_pton(AF_INET, "198.18.0.1", &by.sin_addr);
    EXPECT_EQ(icmp_error_line(error), "198.18.0.2 port 862: host unreachable, reported by 198.18.0.1 (ICMP)");
}

}  // namespace
