#include "common/datagram_receipt.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/timestamp.h"

namespace {

// The walk of the control data the receive delivered.
Arrival decode_receipt(const TestReceipt &receipt, ControlWarning *warning) {
    const std::size_t length = std::min<std::size_t>(receipt.message.msg_controllen, kControlBufferLength);
    return decode_arrival(receipt.control_buffer, length, warning);
}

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

int receive_test_packet(int socket, TestReceipt *receipt, int flags, ControlWarning *warning) {
    prepare_receipt(receipt);
    const int received = static_cast<int>(recvmsg(socket, &receipt->message, flags));
    if (received < 0) {
        const int saved = errno;
        receipt->message.msg_controllen = 0;
        receipt->arrival = Arrival{};
        receipt->arrival.time = get_timestamp();
        errno = saved;
        return received;
    }
    // RFC 5357 section 4.2: T2 as soon as possible after the packet is
    // received. The kernel stamped it on arrival, so time spent waiting in the
    // socket is not taken for network delay; the clock is only the fallback.
    const int saved = errno;
    receipt->arrival = decode_receipt(*receipt, warning);
    if (!receipt->arrival.kernel_time) {
        receipt->arrival.time = get_timestamp();
    }
    errno = saved;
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

int TestReceiveBatch::receive(int socket, ControlWarning *warning) {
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
        receipt.arrival = decode_receipt(receipt, warning);
        if (!receipt.arrival.kernel_time) {
            // Read once, and only when needed: every datagram of the batch
            // had arrived by the time the batch returned.
            if (!clock_read) {
                clock = get_timestamp();
                clock_read = true;
            }
            receipt.arrival.time = clock;
        }
    }
    errno = saved;
    return received;
}
