// The address a datagram was sent to, from IP_PKTINFO / IPV6_PKTINFO control
// data, so that a reply can leave from that same address: a client matching
// replies by source would count replies from another local address as lost.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

// Asks a UDP socket to deliver the destination of each datagram: IP_PKTINFO
// on AF_INET; IPV6_RECVPKTINFO and IP_PKTINFO (for IPv4 senders of a
// dual-stack socket) on AF_INET6. False, errno kept, when one is refused.
bool request_arrival_address(int socket);

struct ArrivalAddress {
    sockaddr_storage local = {};  // the destination (port 0); AF_UNSPEC when not delivered
    unsigned ifindex = 0;         // the interface it arrived on
    bool unicast = true;          // false for a broadcast or multicast destination
};

// Reads the destination from the control data of one receive. An IPv4
// datagram on a dual-stack socket gives an AF_INET address. IPv4 broadcasts
// are recognised by the kernel's choice of a reply source (ipi_spec_dst)
// other than the destination, which only happens for non-local destinations.
ArrivalAddress get_arrival_address(const msghdr &message);
