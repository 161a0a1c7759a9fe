// The control data of one reply's sendmsg: the source address (the request's
// destination), the traffic class and the TTL. They go with each reply
// because the socket is shared by all senders: no setsockopt per reply.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common/arrival.h"

inline constexpr int kReplyTtl = 255;  // RFC 5357 section 4.2.1

struct ReplyControl {
    alignas(cmsghdr) unsigned char buffer[CMSG_SPACE(sizeof(in6_pktinfo)) + 2 * CMSG_SPACE(sizeof(int)) +
                                          CMSG_SPACE(sizeof(uint32_t))] = {};
    std::size_t length = 0;
};

// Fills *control with the source only (the first item below), for replies
// whose socket keeps its own TOS and TTL (the TWAMP test sessions).
void build_reply_source(const ArrivalAddress &arrival, const sockaddr_storage &destination, ReplyControl *control);

// Fills *control for a reply to `destination` (AF_INET, or AF_INET6, IPv4-mapped
// included) of a request that arrived at `arrival` with TOS / traffic class
// `received_tos`:
//  - source: IP_PKTINFO with ipi_spec_dst = the arrival address and interface
//    0 for IPv4 (also IPv4-mapped on a dual-stack socket), IPV6_PKTINFO with
//    the arrival address and, only for a link-local one, the arrival
//    interface; left out when the arrival address is unknown;
//  - IP_TOS / IPV6_TCLASS: the received DSCP with ECN not-ECT, so that the
//    reply fakes no congestion marks;
//  - IP_TTL / IPV6_HOPLIMIT: 255.
void build_reply_control(const ArrivalAddress &arrival, const sockaddr_storage &destination, uint8_t received_tos,
                         ReplyControl *control);

// Adds the request for the reply's kernel transmit time (TxTimestampRequest).
void ask_tx_timestamp(ReplyControl *control);

// One sendmsg of `length` octets to `destination` with the control data.
// Returns its result; errno is kept for the caller's report.
ssize_t send_reply(int socket, const void *octets, std::size_t length, const sockaddr_storage &destination,
                   const ReplyControl &control);
