/*
 * Builds the ancillary data of a reply, which fixes its source address and optionally its TOS, TTL
 * and timestamp request, and sends the reply with it. The messages are packed one after another in
 * the ReplyControl buffer, whose length is both the offset of the next message and the final
 * msg_controllen. build_reply_source resets that buffer, so it has to run before anything is
 * appended; build_reply_control calls it first for that reason.
 */
#include "server/reply_control.h"

#include <cstring>

#include "common/address.h"
#include "common/tx_timestamps.h"

namespace {

constexpr uint8_t kDscpMask = 0xFC;  // ECN bits 00: not-ECT (RFC 3168 section 5)

// The buffer must still have CMSG_SPACE(value_length) octets free. On 64-bit Linux a 4-octet int
// gives a cmsg_len of 20 but advances length by 24, so the next header starts aligned; the 4
// octets between stay zero from the initial memset.
void append(ReplyControl *control, int level, int type, const void *value, std::size_t value_length) {
    cmsghdr header = {};
    header.cmsg_len = CMSG_LEN(value_length);
    header.cmsg_level = level;
    header.cmsg_type = type;
    std::memcpy(control->buffer + control->length, &header, sizeof header);
    std::memcpy(control->buffer + control->length + CMSG_LEN(0), value, value_length);
    control->length += CMSG_SPACE(value_length);
}

void append_int(ReplyControl *control, int level, int type, int value) {
    append(control, level, type, &value, sizeof value);
}

// Both builders choose by this test, so the source, TOS and TTL messages of one reply belong to
// the same protocol level.
bool is_ipv4_destination(const sockaddr_storage &destination) {
    return destination.ss_family == AF_INET ||
           (destination.ss_family == AF_INET6 &&
            IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6 &>(destination).sin6_addr));
}

}  // namespace

void build_reply_source(const ArrivalAddress &arrival, const sockaddr_storage &destination, ReplyControl *control) {
    std::memset(control->buffer, 0, sizeof control->buffer);
    control->length = 0;
    // If the arrival address is not of the matching family, no message is added and the kernel
    // picks the source.
    if (is_ipv4_destination(destination)) {
        // Linux sends to an IPv4-mapped address through the IPv4 path, which
        // reads IPv4 control messages only, from either socket family.
        if (arrival.local.ss_family == AF_INET) {
            in_pktinfo info = {};
            info.ipi_ifindex = 0;  // any interface: the route decides, the source is fixed
            info.ipi_spec_dst = reinterpret_cast<const sockaddr_in &>(arrival.local).sin_addr;
            append(control, IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
        }
        return;
    }
    if (arrival.local.ss_family == AF_INET6) {
        in6_pktinfo info = {};
        info.ipi6_addr = reinterpret_cast<const sockaddr_in6 &>(arrival.local).sin6_addr;
        // A link-local source exists only on its link: the reply leaves where
        // the request came in. Any other address leaves by the route.
        info.ipi6_ifindex = IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr) ? arrival.ifindex : 0;
        append(control, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
    }
}

void build_reply_control(const ArrivalAddress &arrival, const sockaddr_storage &destination, uint8_t received_tos,
                         ReplyControl *control) {
    build_reply_source(arrival, destination, control);
    // A received 0xBB becomes 0xB8: the DSCP is returned, the ECN bits are not.
    const int tos = received_tos & kDscpMask;
    if (is_ipv4_destination(destination)) {
        append_int(control, IPPROTO_IP, IP_TOS, tos);
        append_int(control, IPPROTO_IP, IP_TTL, kReplyTtl);
        return;
    }
    append_int(control, IPPROTO_IPV6, IPV6_TCLASS, tos);
    append_int(control, IPPROTO_IPV6, IPV6_HOPLIMIT, kReplyTtl);
}

// Call this after the build functions, since they set length back to zero and would discard the
// request.
void ask_tx_timestamp(ReplyControl *control) {
    const TxTimestampRequest request;
    std::memcpy(control->buffer + control->length, request.buffer, TxTimestampRequest::length);
    control->length += TxTimestampRequest::length;
}

ssize_t send_reply(int socket, const void *octets, std::size_t length, const sockaddr_storage &destination,
                   const ReplyControl &control) {
    // iovec and msghdr take non-const pointers, but sendmsg only reads through them, so the casts
    // are harmless.
    iovec iov = {const_cast<void *>(octets), length};
    msghdr message = {};
    message.msg_name = const_cast<sockaddr_storage *>(&destination);
    message.msg_namelen = address_length(destination.ss_family);
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control.length != 0 ? const_cast<unsigned char *>(control.buffer) : nullptr;
    message.msg_controllen = control.length;
    return sendmsg(socket, &message, 0);
}
