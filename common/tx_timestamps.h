// Kernel software transmit timestamps (SO_TIMESTAMPING with
// SOF_TIMESTAMPING_TX_SOFTWARE): the time a datagram was handed to the
// device, read from the socket's error queue. OPT_TSONLY keeps the queue
// entries small (no copy of the datagram); OPT_ID numbers the timestamped
// sends of the socket from 0, so each time can be matched to its send.
#pragma once

#include <sys/socket.h>
#include <time.h>
// After <time.h>: its struct timespec is not declared by the kernel header.
#include <linux/errqueue.h>

#include <cstddef>
#include <cstdint>

#include "common/twamp.h"

// Asks the socket for transmit timestamps: of every send (`every_send`), or
// only of the sends that carry TxTimestampRequest's control message. With
// `restart_numbers` the OPT_ID numbers start again at 0. False, errno kept,
// when the kernel refuses; sends then carry no timestamp.
bool request_tx_timestamps(int socket, bool every_send, bool restart_numbers = false);

// The control message that asks for one send's transmit timestamp.
struct TxTimestampRequest {
    TxTimestampRequest();
    alignas(cmsghdr) unsigned char buffer[CMSG_SPACE(sizeof(uint32_t))];
    static constexpr std::size_t length = CMSG_SPACE(sizeof(uint32_t));
};

struct TxTimestamp {
    uint32_t id;          // the send's number among the socket's timestamped sends
    TWAMPTimestamp time;  // network order
};

// One entry of a socket's error queue, its control data walked once: the
// extended error (its ee_origin says what the entry is: a transmit
// timestamp, or an ICMP or ICMPv6 error with IP_RECVERR / IPV6_RECVERR), the
// address of the node that reported it, the software timestamp, and the
// destination of the datagram it concerns (msg_name).
struct ErrorQueueEntry {
    bool has_report = false;
    sock_extended_err report = {};
    sockaddr_storage offender = {};  // AF_UNSPEC when the kernel gave none
    bool has_time = false;
    TWAMPTimestamp time = {};        // network order
    sockaddr_storage destination = {};
};

// Takes one entry from the error queue without blocking. False when the
// queue is empty (or the receive failed otherwise).
bool take_error_queue_entry(int socket, ErrorQueueEntry *entry);

// The transmit timestamp an entry carries, if it is one (SCM_TSTAMP_SND).
bool tx_timestamp_of(const ErrorQueueEntry &entry, TxTimestamp *out);

// Takes up to `max` transmit timestamps waiting on the error queue, without
// blocking; other error-queue messages are taken and skipped. Returns how
// many were stored (0 when none waited).
int read_tx_timestamps(int socket, TxTimestamp *out, int max);
