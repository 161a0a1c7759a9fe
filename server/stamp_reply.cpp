/*
 * Turns a request's octets into reply octets in a buffer the caller owns, keeping no state between
 * calls. A builder lays the reflector's own values and the sender's fields into a base packet,
 * then copies the request's tail behind it. The send time is patched in afterwards, because a
 * builder writes the whole base and would wipe an earlier one.
 */
#include "server/stamp_reply.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "common/stamp_auth_packets.h"
#include "common/stamp_views.h"

namespace {

// Only the two host-order values are swapped; the receive time is already in network order and
// must pass unchanged.
StampReflectorFields own_fields(const StampReflection &reflection) {
    return {htonl(reflection.seq_number), htons(reflection.error_estimate), reflection.receive_time, reflection.ttl};
}

}  // namespace

StampVerdict classify_stamp_request(std::size_t length, int msg_flags) {
    // The flag is tested as well as the length, because a cut datagram can report a length that
    // still fits the buffer.
    if ((msg_flags & MSG_TRUNC) != 0 || length > kStampMaxPacket) {
        return StampVerdict::kTruncated;
    }
    if (length < kStampMinRequest) {
        return StampVerdict::kTooShort;
    }
    return StampVerdict::kAnswer;
}

uint32_t stamp_request_seq(const uint8_t *request) {
    uint32_t seq;
    std::memcpy(&seq, request, sizeof seq);
    return ntohl(seq);
}

std::size_t build_stamp_reply(const uint8_t *request, std::size_t length, const StampReflection &reflection,
                              StampReply *reply) {
    if (classify_stamp_request(length, 0) != StampVerdict::kAnswer) {
        return 0;
    }
    // A TWAMP-Light request may end after its error estimate: the fields it
    // lacks are read as zeros.
    StampSenderPacket sender = {};
    // A 20-octet request fills the first 20 octets and leaves the rest zero; a longer one stops at
    // the struct's size.
    std::memcpy(&sender, request, length < sizeof sender ? length : sizeof sender);

    StampReflectorPacket base = stamp_reply_base(sender, own_fields(reflection));
    if (length < kStampBaseLength) {
        base.ssid = 0;  // a TWAMP-Light request carries none
        std::memcpy(reply->octets, &base, sizeof base);
        return kStampBaseLength;
    }
    std::memcpy(reply->octets, &base, sizeof base);
    // Symmetrical size (RFC 8762 section 4): everything after the base packet
    // comes back as received; the TLVs are answered in place afterwards.
    std::memcpy(reply->octets + kStampBaseLength, request + kStampBaseLength, length - kStampBaseLength);
    return length;
}

void set_stamp_send_time(StampReply *reply, TWAMPTimestamp send_time) {
    std::memcpy(reply->octets + offsetof(StampReflectorPacket, time), &send_time, sizeof send_time);
}

std::size_t build_stamp_auth_reply(const uint8_t *request, std::size_t length, const StampReflection &reflection,
                                   StampReply *reply) {
    // Nothing shorter is padded here, and the lower bound also keeps the tail length below from
    // wrapping round.
    if (length < kStampAuthBaseLength || length > kStampMaxPacket) {
        return 0;
    }
    StampAuthSenderPacket sender;
    std::memcpy(&sender, request, sizeof sender);
    const StampAuthReflectorPacket base = stamp_reply_base(sender, own_fields(reflection));
    std::memcpy(reply->octets, &base, sizeof base);
    std::memcpy(reply->octets + kStampAuthBaseLength, request + kStampAuthBaseLength, length - kStampAuthBaseLength);
    return length;
}

void set_stamp_auth_send_time(StampReply *reply, TWAMPTimestamp send_time) {
    // Must run before the packet is sealed, or the HMAC would not match the octets sent.
    std::memcpy(reply->octets + offsetof(StampAuthReflectorPacket, time), &send_time, sizeof send_time);
}
