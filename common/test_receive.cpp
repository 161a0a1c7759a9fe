#include "common/test_receive.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/control_messages.h"
#include "common/timestamp.h"

namespace {

// The value of a TTL or TOS message: the integer at the start of its data, cut
// to 8 bits, or the one octet where the platform delivers a single octet.
bool message_value(const unsigned char *data, std::size_t data_length, uint8_t *value) {
    if (data_length >= sizeof(int)) {
        int number = 0;
        std::memcpy(&number, data, sizeof number);
        *value = static_cast<uint8_t>(number & 0xFF);
        return true;
    }
    if (data_length >= 1) {
        *value = data[0];
        return true;
    }
    return false;
}

// The walk over the control data a receipt's receive delivered.
template <typename Visit>
void for_each_control_message(const TestReceipt *receipt, Visit visit) {
    const std::size_t length = std::min<std::size_t>(receipt->message.msg_controllen, kControlBufferLength);
    ::for_each_control_message(receipt->control_buffer, length, visit);
}

bool is_receive_time(const cmsghdr &header) {
    return header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_TIMESTAMPNS;
}

// IP_PKTINFO / IPV6_PKTINFO: the destination a reply leaves from, read by
// the server's reply addressing.
bool is_arrival_address(const cmsghdr &header) {
    return (header.cmsg_level == IPPROTO_IP && header.cmsg_type == IP_PKTINFO) ||
           (header.cmsg_level == IPPROTO_IPV6 && header.cmsg_type == IPV6_PKTINFO);
}

}  // namespace

bool kernel_receive_time(const TestReceipt *receipt, TWAMPTimestamp *time) {
    bool found = false;
    for_each_control_message(receipt, [&](const cmsghdr &header, const unsigned char *data, std::size_t data_length) {
        if (!is_receive_time(header) || data_length < sizeof(timespec)) {
            return;
        }
        timespec arrived;
        std::memcpy(&arrived, data, sizeof arrived);
        if (arrived.tv_nsec < 0 || arrived.tv_nsec >= static_cast<long>(kNsecPerSec)) {
            return;
        }
        *time = timespec_to_timestamp(arrived);
        found = true;
    });
    return found;
}

namespace {

void prepare_receipt(TestReceipt *receipt) {
    receipt->iov.iov_base = receipt->packet;
    receipt->iov.iov_len = kMaxTestPacket;
    std::memset(&receipt->message, 0, sizeof receipt->message);
    receipt->message.msg_name = receipt->source;
    receipt->message.msg_namelen = receipt->source != nullptr ? receipt->source_length : 0;
    receipt->message.msg_iov = &receipt->iov;
    receipt->message.msg_iovlen = 1;
    receipt->message.msg_control = receipt->control_buffer;
    receipt->message.msg_controllen = kControlBufferLength;
    receipt->message.msg_flags = 0;
}

}  // namespace

int receive_test_packet(int socket, TestReceipt *receipt, int flags) {
    prepare_receipt(receipt);
    const int received = static_cast<int>(recvmsg(socket, &receipt->message, flags));
    if (received < 0) {
        const int saved = errno;
        receipt->message.msg_controllen = 0;
        receipt->receive_time = get_timestamp();
        receipt->kernel_receive_time = false;
        errno = saved;
        return received;
    }
    // RFC 5357 section 4.2: T2 as soon as possible after the packet is
    // received. The kernel stamped it on arrival, so time spent waiting in the
    // socket is not taken for network delay; the clock is only the fallback.
    receipt->kernel_receive_time = kernel_receive_time(receipt, &receipt->receive_time);
    if (!receipt->kernel_receive_time) {
        receipt->receive_time = get_timestamp();
    }
    return received;
}

TestReceiveBatch::TestReceiveBatch(int capacity)
    : entries_(static_cast<std::size_t>(std::clamp(capacity, 1, kMaxBatchReceive))),
      headers_(entries_.size()),
      lengths_(entries_.size(), 0) {
    for (std::size_t i = 0; i < entries_.size(); i++) {
        Entry &entry = entries_[i];
        entry.receipt.packet = &entry.packet;
        entry.receipt.source = reinterpret_cast<sockaddr *>(&entry.source);
        entry.receipt.source_length = sizeof entry.source;
        set_up(i);
    }
}

// The kernel writes a header's lengths and flags only for the datagrams it
// delivers into it: the entries it did not fill are still set up.
void TestReceiveBatch::set_up(std::size_t i) {
    prepare_receipt(&entries_[i].receipt);
    headers_[i].msg_hdr = entries_[i].receipt.message;
    headers_[i].msg_len = 0;
}

int TestReceiveBatch::receive(int socket) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(filled_); i++) {
        set_up(i);
    }
    filled_ = 0;
    int received;
    do {
        // MSG_DONTWAIT: a socket's receive timeout must never make a drain wait.
        received = recvmmsg(socket, headers_.data(), static_cast<unsigned>(headers_.size()), MSG_DONTWAIT, nullptr);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    filled_ = received;
    const int saved = errno;
    bool clock_read = false;
    TWAMPTimestamp clock = {};
    for (std::size_t i = 0; i < static_cast<std::size_t>(received); i++) {
        TestReceipt &receipt = entries_[i].receipt;
        receipt.message = headers_[i].msg_hdr;
        lengths_[i] = static_cast<int>(headers_[i].msg_len);
        receipt.kernel_receive_time = kernel_receive_time(&receipt, &receipt.receive_time);
        if (!receipt.kernel_receive_time) {
            // Read once, and only when needed: every datagram of the batch
            // had arrived by the time the batch returned.
            if (!clock_read) {
                clock = get_timestamp();
                clock_read = true;
            }
            receipt.receive_time = clock;
        }
    }
    errno = saved;
    return received;
}

TtlTos get_ttl_tos(const TestReceipt *receipt) {
    TtlTos result;
    for_each_control_message(receipt, [&](const cmsghdr &header, const unsigned char *data, std::size_t data_length) {
        if ((header.cmsg_level == IPPROTO_IP && header.cmsg_type == IP_TTL) ||
            (header.cmsg_level == IPPROTO_IPV6 && header.cmsg_type == IPV6_HOPLIMIT)) {
            message_value(data, data_length, &result.ttl);
        } else if ((header.cmsg_level == IPPROTO_IP && header.cmsg_type == IP_TOS) ||
                   (header.cmsg_level == IPPROTO_IPV6 && header.cmsg_type == IPV6_TCLASS)) {
            // The IPv6 traffic class is the same octet as the IPv4 TOS.
            message_value(data, data_length, &result.tos);
        } else if (!is_receive_time(header) && !is_arrival_address(header)) {
            fprintf(stderr, "\tWarning, unexpected data of level %i and type %i\n", header.cmsg_level,
                    header.cmsg_type);
        }
    });
    return result;
}
