/*
 * Reads the answers out of a received STAMP reply. For an authenticated reply,
 * open_stamp_auth_reply checks the base HMAC and repacks the buffer, after which the TLVs start at
 * the shorter base that read_stamp_reply_tlvs is given. That reader has walk_stamp_tlvs locate the
 * TLVs, settles integrity over the whole table, and then gives each known type its status and,
 * where answered, its value. The results land in one StampReplyTlvs, whose status fields tell
 * which of its values were filled.
 */
#include "common/sender/stamp_reply_tlvs.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <span>

#include "common/address.h"
#include "common/security/stamp_auth.h"
#include "common/stamp.h"
#include "common/stamp_views.h"

namespace {

// M is tested before U, so a TLV with both set counts as malformed, which also ends the reader's
// loop.
StampTlvStatus status_of(uint8_t flags) {
    if ((flags & kStampTlvFlagMalformed) != 0) {
        return StampTlvStatus::kMalformed;
    }
    if ((flags & kStampTlvFlagUnrecognized) != 0) {
        return StampTlvStatus::kNotSupported;
    }
    return StampTlvStatus::kAnswered;
}

// A type without a status field, such as Extra Padding, gives nullptr; its flags still count for
// integrity and for stopping at M.
StampTlvStatus *status_slot(StampReplyTlvs *r, uint8_t type) {
    switch (type) {
    case kStampTlvLocation:
        return &r->location;
    case kStampTlvTimestampInfo:
        return &r->timestamp_info;
    case kStampTlvClassOfService:
        return &r->cos;
    case kStampTlvDirectMeasurement:
        return &r->direct;
    case kStampTlvFollowUp:
        return &r->follow_up;
    case kStampTlvHmac:
        return &r->hmac;
    default:
        return nullptr;
    }
}

// An address answer sub-TLV into *out with `port` (network order); false for another type.
bool read_address(const uint8_t *sub, uint16_t port, uint8_t v4_type, uint8_t v6_type, sockaddr_storage *out) {
    const uint8_t type = sub[1];
    const uint8_t *address = sub + kStampTlvHeaderLength;
    *out = {};
    if (type == v4_type) {
        auto &in = reinterpret_cast<sockaddr_in &>(*out);
        in.sin_family = AF_INET;
        // Both families arrive in a sub-TLV of the same length, which read_location has checked;
        // IPv4 takes just the first 4 octets of the value.
        std::memcpy(&in.sin_addr, address, 4);
    } else if (type == v6_type) {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(*out);
        in6.sin6_family = AF_INET6;
        std::memcpy(&in6.sin6_addr, address, 16);
    } else {
        return false;
    }
    set_address_port(out, port);
    return true;
}

// The Location answer: ports, then the address sub-TLVs the sender asked for.
bool read_location(const uint8_t *value, uint16_t length, StampReplyTlvs *r) {
    StampLocationPorts ports;
    std::memcpy(&ports, value, sizeof ports);
    bool sender = false;
    bool reflector = false;
    for (std::size_t pos = kStampLocationPortsLength; pos + kStampTlvHeaderLength <= length;) {
        const uint16_t sub_length = static_cast<uint16_t>(value[pos + 2] << 8 | value[pos + 3]);
        // The loop condition leaves at least a header here, so the subtraction cannot go below
        // zero. With length 44 and pos 24, 16 octets follow the 4-octet header, and a sub-length
        // of 17 fails the whole answer.
        if (sub_length > length - pos - kStampTlvHeaderLength) {
            return false;
        }
        if ((value[pos] & (kStampTlvFlagUnrecognized | kStampTlvFlagMalformed)) == 0 &&
            sub_length == kStampAddressSubLength) {
            // Once an address is found, || skips further calls. That matters because read_address
            // clears *out before it looks at the type, so a later sub-TLV would wipe the address.
            sender = sender || read_address(value + pos, ports.source_port, kStampSubSourceIpv4, kStampSubSourceIpv6,
                                            &r->seen_sender);
            reflector = reflector || read_address(value + pos, ports.destination_port, kStampSubDestinationIpv4,
                                                  kStampSubDestinationIpv6, &r->seen_reflector);
        }
        pos += kStampTlvHeaderLength + sub_length;
    }
    // One readable address is enough; the other field then stays zeroed, with no address family.
    return sender || reflector;
}

void read_value(const uint8_t *value, const StampTlvPlace &place, StampReplyTlvs *r) {
    switch (place.type) {
    case kStampTlvLocation:
        // The caller has already set the status to answered, so a Location without a usable
        // address has to overrule it here.
        if (!read_location(value, place.length, r)) {
            r->location = StampTlvStatus::kMalformed;
        }
        break;
    case kStampTlvTimestampInfo:
        std::memcpy(&r->clock, value, sizeof r->clock);
        break;
    case kStampTlvClassOfService: {
        StampClassOfService cos;
        std::memcpy(&cos, value, sizeof cos);
        r->cos_fields = read_stamp_cos(cos);
        break;
    }
    case kStampTlvDirectMeasurement: {
        std::memcpy(&r->counters, value, sizeof r->counters);
        r->counters = {ntohl(r->counters.s_txc), ntohl(r->counters.r_rxc), ntohl(r->counters.r_txc)};
        break;
    }
    case kStampTlvFollowUp: {
        StampFollowUp follow_up;
        std::memcpy(&follow_up, value, sizeof follow_up);
        r->follow_up_seq = ntohl(follow_up.seq_number);
        r->follow_up_time = follow_up.timestamp;
        r->follow_up_mode = follow_up.mode;
        break;
    }
    default:
        break;
    }
}

}  // namespace

const char *stamp_tlv_status_text(StampTlvStatus status) {
    switch (status) {
    case StampTlvStatus::kAbsent:
        return "absent";
    case StampTlvStatus::kAnswered:
        return "answered";
    case StampTlvStatus::kNotSupported:
        return "not supported";
    case StampTlvStatus::kMalformed:
        return "malformed";
    case StampTlvStatus::kIntegrityFailed:
        return "integrity check failed";
    }
    return "absent";
}

StampReplyTlvs read_stamp_reply_tlvs(const uint8_t *reply, std::size_t length, std::size_t base,
                                     const HmacSha256 *key, StampTlvWalk *walk) {
    StampReplyTlvs r;
    // Besides covering a reply without TLVs, this keeps length - base from wrapping.
    if (length <= base) {
        return r;
    }
    const uint8_t *area = reply + base;
    walk_stamp_tlvs(area, length - base, walk);
    // RFC 8972 sections 4 and 4.8: an I flag anywhere discards every TLV.
    bool integrity = true;
    // An index equal to the count means no HMAC TLV was found; otherwise it names the first one,
    // the one that is verified.
    std::size_t hmac_at = walk->count;
    for (std::size_t i = 0; i < walk->count; ++i) {
        if ((area[walk->tlvs[i].offset] & kStampTlvFlagIntegrity) != 0) {
            integrity = false;
        }
        if (walk->tlvs[i].type == kStampTlvHmac && hmac_at == walk->count) {
            hmac_at = i;
        }
    }
    if (integrity && key != nullptr && hmac_at < walk->count) {
        const StampTlvPlace &h = walk->tlvs[hmac_at];
        // The length is compared first because the span below takes a fixed kStampHmacLength
        // octets whatever the TLV claims.
        integrity = h.length == kStampHmacTlvLength &&
                    key->verify({reply, 4}, {area, h.offset},
                                std::span<const uint8_t, kStampHmacLength>(area + h.offset + kStampTlvHeaderLength,
                                                                            kStampHmacLength));
    }
    for (std::size_t i = 0; i < walk->count; ++i) {
        const StampTlvPlace &place = walk->tlvs[i];
        StampTlvStatus *slot = status_slot(&r, place.type);
        if (!integrity) {
            if (slot != nullptr) {
                *slot = StampTlvStatus::kIntegrityFailed;
            }
            continue;
        }
        const StampTlvStatus status = status_of(area[place.offset]);
        // The first TLV of a type decides; a duplicate finds the slot taken and changes neither
        // status nor value.
        if (slot != nullptr && *slot == StampTlvStatus::kAbsent) {
            *slot = status;
            if (status == StampTlvStatus::kAnswered && stamp_tlv_length_valid(place.type, place.length)) {
                read_value(area + place.offset + kStampTlvHeaderLength, place, &r);
            } else if (status == StampTlvStatus::kAnswered) {
                *slot = StampTlvStatus::kMalformed;
            }
        }
        // This tests the flag status, not the slot: a TLV answered with a wrong length spoils its
        // own slot and the loop goes on, while an M flag stops it even on a duplicate or on
        // padding. Types not reached by then stay kAbsent.
        if (status == StampTlvStatus::kMalformed) {
            break;  // M: the rest of the packet is not processed
        }
    }
    return r;
}

bool open_stamp_auth_reply(uint8_t *reply, std::size_t *length, const HmacSha256 &key) {
    // The HMAC is verified before anything moves, since it was computed over the authenticated
    // layout.
    if (*length < kStampAuthBaseLength || !stamp_packet_verifies(key, reply)) {
        return false;
    }
    // The sealed base is copied out first because the shorter layout is written over the same
    // octets.
    StampAuthReflectorPacket sealed;
    std::memcpy(&sealed, reply, sizeof sealed);
    const StampReflectorPacket open = stamp_reply_view(sealed);
    std::memcpy(reply, &open, sizeof open);
    // The TLVs may overlap their new place, hence memmove. A 152-octet reply has its last 40
    // octets moved from 112 to 44 and ends up 84 long.
    std::memmove(reply + kStampBaseLength, reply + kStampAuthBaseLength, *length - kStampAuthBaseLength);
    *length -= kStampAuthBaseLength - kStampBaseLength;
    return true;
}
