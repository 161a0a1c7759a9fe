// A pair of UDP sockets on the IPv4 loopback for tests of the datagram path:
// a receiver bound to 127.0.0.1 on a port of the system's choice and a
// sender to reach it from.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/unique_fd.h"

namespace harness {

// Fills *receiver, *sender and *to (the receiver's address, port included).
// False when a socket cannot be made or bound.
inline bool loopback_udp(unique_fd *receiver, unique_fd *sender, sockaddr_in *to) {
    receiver->reset(socket(AF_INET, SOCK_DGRAM, 0));
    sender->reset(socket(AF_INET, SOCK_DGRAM, 0));
    *to = {};
    to->sin_family = AF_INET;
    to->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof *to;
    return receiver->valid() && sender->valid() &&
           bind(receiver->get(), reinterpret_cast<const sockaddr *>(to), sizeof *to) == 0 &&
           getsockname(receiver->get(), reinterpret_cast<sockaddr *>(to), &length) == 0;
}

}  // namespace harness
