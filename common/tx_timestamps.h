// Kernel software transmit timestamps (SO_TIMESTAMPING with
// SOF_TIMESTAMPING_TX_SOFTWARE): the time a datagram was handed to the
// device, read from the socket's error queue. OPT_TSONLY keeps the queue
// entries small (no copy of the datagram); OPT_ID numbers the timestamped
// sends of the socket from 0, so each time can be matched to its send.
#pragma once

#include <sys/socket.h>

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

// Takes up to `max` transmit timestamps waiting on the error queue, without
// blocking; other error-queue messages are taken and skipped. Returns how
// many were stored (0 when none waited).
int read_tx_timestamps(int socket, TxTimestamp *out, int max);
