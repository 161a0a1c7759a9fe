// Non-blocking receipt of one datagram on a test socket with its arrival
// (kernel receive time, TTL, TOS) and source, into one receive area shared
// by every test socket of the thread: the loop handles one datagram at a
// time, and per-target buffers would cost kilobytes each.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "common/twamp.h"

struct ReceivedDatagram {
    const void *octets = nullptr;  // valid until the next receive on this thread
    int length = 0;
    sockaddr_storage source = {};
    TWAMPTimestamp time = {};      // T4: the kernel's receive time, else the clock right after
    uint8_t ttl = 0;
    uint8_t tos = 0;
};

// One recvmsg with MSG_DONTWAIT. Returns the octets received, or negative
// with errno (EAGAIN: nothing waiting).
int receive_datagram(int socket, ReceivedDatagram *datagram);
