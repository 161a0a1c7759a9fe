// Receipt of one TWAMP-Test datagram together with its arrival record: the
// time it arrived, the TTL (hop limit) and TOS (traffic class) it arrived
// with and its destination address (common/arrival.h), decoded at receipt.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "common/arrival.h"
#include "common/twamp.h"

inline constexpr std::size_t kControlBufferLength = 1472;

// The buffers one receive uses. The caller points `packet` at its zero-filled
// 1472-octet record and, when it wants the sender's address, `source` at an
// address structure of `source_length` octets (16 or 28).
struct TestReceipt {
    void *packet = nullptr;
    sockaddr *source = nullptr;
    socklen_t source_length = 0;
    alignas(cmsghdr) unsigned char control_buffer[kControlBufferLength] = {};
    iovec iov = {};
    msghdr message = {};
    // The datagram's control data, decoded by the receive. Its time is the
    // kernel's receive time (SO_TIMESTAMPNS), or the clock read right after
    // the receive when the kernel gave none (or nothing arrived).
    Arrival arrival;
};

// One recvmsg into the receipt, with `flags` (MSG_DONTWAIT for a drain).
// Returns the octets received (a longer datagram is cut to 1472), or 0 /
// negative with errno left for the caller's report. Fills receipt->arrival in
// every case (only the clock's reading when nothing arrived); `warning` is the
// socket's record of the unknown-message warning (decode_arrival).
int receive_test_packet(int socket, TestReceipt *receipt, int flags = 0, ControlWarning *warning = nullptr);

inline constexpr int kMaxBatchReceive = 64;

// The buffers for draining a test socket: one non-blocking recvmmsg of up to
// `capacity` (at most kMaxBatchReceive) datagrams, each with its octets,
// source address and arrival record, set up as
// receive_test_packet does. The message headers are set up once; a receive
// sets up again only the entries the kernel filled the time before, so a
// readiness that brings one datagram touches one entry, not the batch.
class TestReceiveBatch {
public:
    explicit TestReceiveBatch(int capacity);
    TestReceiveBatch(const TestReceiveBatch &) = delete;
    TestReceiveBatch &operator=(const TestReceiveBatch &) = delete;

    // How many datagrams arrived (entries 0 to that count, with their lengths:
    // 0 for an empty datagram, and their arrival records); 0 when none was
    // waiting; -1 with errno when the receive failed. A signal is no failure:
    // the receive is repeated. `warning`: as for receive_test_packet.
    int receive(int socket, ControlWarning *warning = nullptr);

    int length(int i) const { return lengths_[static_cast<std::size_t>(i)]; }
    const TestReceipt &receipt(int i) const { return entries_[static_cast<std::size_t>(i)].receipt; }
    SenderUPacket &packet(int i) { return entries_[static_cast<std::size_t>(i)].packet; }
    const sockaddr_storage &source(int i) const { return entries_[static_cast<std::size_t>(i)].source; }

private:
    struct Entry {
        SenderUPacket packet = {};
        sockaddr_storage source = {};
        TestReceipt receipt;
    };
    void set_up(std::size_t i);

    std::vector<Entry> entries_;  // never resized: the headers point into it
    std::vector<mmsghdr> headers_;
    std::vector<int> lengths_;
    int filled_ = 0;  // entries the last receive filled
};

struct TtlTos {
    uint8_t ttl = 0;
    uint8_t tos = 0;
};

// The TTL and TOS of the receipt's arrival record (0 where the control data
// carried none), decoded when the datagram was received.
inline TtlTos get_ttl_tos(const TestReceipt *receipt) { return {receipt->arrival.ttl, receipt->arrival.tos}; }
