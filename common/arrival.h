// What one received datagram's control data says about its arrival, decoded in
// one walk at receive time: the receive time, the TTL (hop limit), the TOS
// (traffic class) and the destination address. Used by every program that
// receives test packets (reflectors, client, prober).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "common/twamp.h"

// Asks a UDP socket to deliver the destination of each datagram: IP_PKTINFO
// on AF_INET; IPV6_RECVPKTINFO and IP_PKTINFO (for IPv4 senders of a
// dual-stack socket) on AF_INET6. False, errno kept, when one is refused.
// (TTL / TOS and the receive time are asked for in common/socket_options.h.)
bool request_arrival_address(int socket);

// The address a datagram was sent to (IP_PKTINFO / IPV6_PKTINFO), so that a
// reply can leave from that same address: a client matching replies by source
// would count replies from another local address as lost.
struct ArrivalAddress {
    sockaddr_storage local = {};  // the destination (port 0); AF_UNSPEC when not delivered
    unsigned ifindex = 0;         // the interface it arrived on
    bool unicast = true;          // false for a broadcast or multicast destination
};

struct Arrival {
    // The kernel's receive time (SO_TIMESTAMPNS) when kernel_time; else the
    // receiver's clock reading right after the receive (decode_arrival leaves
    // it zero: the receive functions of common/datagram_receipt.h fill it).
    TWAMPTimestamp time = {};
    bool kernel_time = false;
    uint8_t ttl = 0;  // IP_TTL / IPV6_HOPLIMIT; 0 when not delivered
    uint8_t tos = 0;  // IP_TOS / IPV6_TCLASS; 0 when not delivered
    ArrivalAddress destination;
};

// Whether a control message of an unexpected kind has been reported for a
// socket: kept beside the socket, so that the warning comes once per socket
// and not once per datagram.
struct ControlWarning {
    bool given = false;
};

// Decodes the first `length` octets of one receive's control data. A message
// cut short or with a bad length is ignored and ends the walk where the
// platform's stepping would; a later message of a kind replaces an earlier.
// A message of an unknown kind is reported on standard error
// ("\tWarning, unexpected data of level %i and type %i\n"): every time when
// `warning` is null, else only if it has not been given yet.
Arrival decode_arrival(const unsigned char *control, std::size_t length, ControlWarning *warning);
