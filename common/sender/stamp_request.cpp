/*
 * Builds STAMP requests from the sender's extension settings. take_stamp_tlv fills the settings,
 * and stamp_extension_length_refusal tells whether a packet length can hold them;
 * write_stamp_request relies on a length that passed. Each packet is then made in two steps:
 * write_stamp_request lays out everything that does not depend on the send time, and
 * stamp_request_time adds T1 and the base HMAC. Both steps choose the layout by whether a key is
 * given, while the length functions go by ext.authenticated, so the two must agree.
 */
#include "common/sender/stamp_request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/security/stamp_auth.h"
#include "common/stamp.h"
#include "common/stamp_tlv.h"
#include "common/stamp_views.h"

namespace {

// Room for two address sub-TLVs, one for each end of the path.
constexpr std::size_t kLocationTlvLength = kStampTlvHeaderLength + kStampLocationPortsLength +
                                           2 * sizeof(StampAddressSubTlv);
constexpr std::size_t kHmacTlvLength = kStampTlvHeaderLength + kStampHmacTlvLength;

std::size_t base_length(const StampExtensionSettings &ext) {
    return ext.authenticated ? kStampAuthBaseLength : kStampBaseLength;
}

// The asked TLVs alone, without HMAC TLV or padding. Each term must match what write_stamp_request
// advances by for that TLV, or the length check would pass packets that do not fit.
std::size_t tlv_length(const StampExtensionSettings &ext) {
    std::size_t n = 0;
    n += ext.location ? kLocationTlvLength : 0;
    n += ext.timestamp_info ? kStampTlvHeaderLength + kStampTimestampInfoLength : 0;
    n += ext.cos ? kStampTlvHeaderLength + kStampClassOfServiceLength : 0;
    n += ext.direct ? kStampTlvHeaderLength + kStampDirectMeasurementLength : 0;
    n += ext.follow_up ? kStampTlvHeaderLength + kStampFollowUpLength : 0;
    return n;
}

// RFC 8972 section 4.8: authenticated packets carry the HMAC TLV whenever
// they carry a TLV other than one Extra Padding.
bool needs_hmac_tlv(const StampExtensionSettings &ext) { return ext.authenticated && ext.any_tlv(); }

// Writes a TLV or sub-TLV header, zeroes the value and returns where the value starts; the caller
// must have room for both. U goes out set, and a reply where it is still set is read as not
// supported.
uint8_t *put_header(uint8_t *at, uint8_t type, uint16_t length) {
    const StampTlvHeader header = {kStampTlvFlagUnrecognized, type, htons(length)};
    std::memcpy(at, &header, sizeof header);
    std::memset(at + sizeof header, 0, length);  // RFC 8972 section 4.2, 4.3: the sender fills nothing else
    return at + sizeof header;
}

std::size_t time_offset(const HmacSha256 *key) {
    return key != nullptr ? offsetof(StampAuthSenderPacket, time) : offsetof(StampSenderPacket, time);
}

}  // namespace

// A refused value leaves *ext as it was. Repeating a name is harmless, and the last cos wins.
const char *take_stamp_tlv(const char *value, StampExtensionSettings *ext) {
    const std::string text(value);
    if (text == "location") {
        ext->location = true;
    } else if (text == "timestamp-info") {
        ext->timestamp_info = true;
    } else if (text == "direct") {
        ext->direct = true;
    } else if (text == "follow-up") {
        ext->follow_up = true;
    } else if (text.rfind("cos=", 0) == 0) {
        char *end = nullptr;
        const long dscp = strtol(text.c_str() + 4, &end, 10);
        // An empty number needs its own test, because strtol would read "cos=" as 0 and stop at
        // the end of the text. "cos=46" is taken, "cos=46x" stops at the x and is refused.
        if (text.size() == 4 || *end != '\0' || dscp < 0 || dscp > 63) {
            return "cos takes a DSCP from 0 to 63 (cos=DSCP)";
        }
        ext->cos = static_cast<uint8_t>(dscp);
    } else {
        return "not one of location, timestamp-info, cos=DSCP, direct, follow-up";
    }
    return nullptr;
}

std::size_t stamp_extension_length(const StampExtensionSettings &ext) {
    return base_length(ext) + tlv_length(ext) + (needs_hmac_tlv(ext) ? kHmacTlvLength : 0);
}

std::string stamp_extension_length_refusal(const StampExtensionSettings &ext, std::size_t length) {
    const std::size_t needed = stamp_extension_length(ext);
    if (length < needed) {
        return "the asked TLVs need " + std::to_string(needed) + " octets";
    }
    // What is left over must be nothing or at least a TLV header. With no TLVs and no
    // authentication 44 octets are needed: 44 and 48 pass, 45 to 47 are refused.
    if (length != needed && length - needed < kStampTlvHeaderLength) {
        return "no room for an Extra Padding TLV after the " + std::to_string(needed) + " octets of the TLVs (" +
               std::to_string(needed + 1) + " to " + std::to_string(needed + 3) + ")";
    }
    if (length > kStampMaxPacket) {
        return "longer than 1472 octets";
    }
    return "";
}

namespace {

// RFC 8972 section 4.1: the Extra Padding SHOULD be pseudo-random, so that a
// link that compresses cannot shrink a test packet and hide its real size.
// SplitMix64 over the packet's number and the octet's position: no state,
// a different run in every packet, and nothing a compressor finds.
void fill_pseudo_random(uint8_t *octets, std::size_t length, uint32_t index) {
    // The + 1 keeps packet 0 from starting at a zero state; the unsigned products wrap by design.
    uint64_t state = 0x9E3779B97F4A7C15ULL * (static_cast<uint64_t>(index) + 1);
    for (std::size_t i = 0; i < length; i += 8) {
        state += 0x9E3779B97F4A7C15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // The last block may be short: 13 octets take 8 and then 5, so nothing is written past the
        // padding.
        std::memcpy(octets + i, &z, std::min<std::size_t>(8, length - i));
    }
}

}  // namespace

bool write_stamp_request(uint8_t *packet, std::size_t length, uint32_t index, uint16_t error_estimate,
                         const StampExtensionSettings &ext, const HmacSha256 *key) {
    // Clearing first leaves zeros in whatever is not written below, T1 and the base HMAC among
    // them.
    std::memset(packet, 0, length);
    const uint32_t seq = htonl(index);
    const uint16_t estimate = htons(error_estimate);
    const uint16_t ssid = htons(ext.ssid);
    if (key != nullptr) {
        const StampAuthSenderPacket base = stamp_auth_sender_base(seq, estimate, ssid);
        std::memcpy(packet, &base, sizeof base);
    } else {
        const StampSenderPacket base = stamp_sender_base(seq, estimate, ssid);
        std::memcpy(packet, &base, sizeof base);
    }
    uint8_t *const area = packet + (key != nullptr ? kStampAuthBaseLength : kStampBaseLength);
    uint8_t *at = area;
    if (ext.location) {
        // The outer call zeroes the whole value, so it has to come before the two sub-TLV headers
        // placed inside it. Their values stay zero for the reflector to fill in.
        uint8_t *value = put_header(at, kStampTlvLocation,
                                    static_cast<uint16_t>(kLocationTlvLength - kStampTlvHeaderLength));
        put_header(value + kStampLocationPortsLength, kStampSubDestinationIp, kStampAddressSubLength);
        put_header(value + kStampLocationPortsLength + sizeof(StampAddressSubTlv), kStampSubSourceIp,
                   kStampAddressSubLength);
        at += kLocationTlvLength;
    }
    if (ext.timestamp_info) {
        at = put_header(at, kStampTlvTimestampInfo, kStampTimestampInfoLength) + kStampTimestampInfoLength;
    }
    if (ext.cos) {
        uint8_t *value = put_header(at, kStampTlvClassOfService, kStampClassOfServiceLength);
        const StampClassOfService cos = make_stamp_cos({*ext.cos, 0, 0, 0});
        std::memcpy(value, &cos, sizeof cos);
        at = value + kStampClassOfServiceLength;
    }
    if (ext.direct) {
        uint8_t *value = put_header(at, kStampTlvDirectMeasurement, kStampDirectMeasurementLength);
        const uint32_t sent = htonl(index + 1);  // S_TxC: this session's packets so far, this one included
        std::memcpy(value, &sent, sizeof sent);
        at = value + kStampDirectMeasurementLength;
    }
    if (ext.follow_up) {
        at = put_header(at, kStampTlvFollowUp, kStampFollowUpLength) + kStampFollowUpLength;
    }
    const bool hmac_tlv = key != nullptr && ext.any_tlv();
    // The HMAC TLV's place is reserved at the tail, so padding stops short of it and the packet
    // ends exactly at length.
    uint8_t *end = packet + length - (hmac_tlv ? kHmacTlvLength : 0);
    if (end > at) {  // Extra Padding fills the rest, before the HMAC TLV so that it is covered
        // The gap is at least 4 octets when the length passed the refusal check; a smaller one
        // would make this length negative and wrap in 16 bits. A plain 100-octet packet without
        // TLVs has a gap of 56: a 4-octet header and 52 octets of padding.
        uint8_t *value =
            put_header(at, kStampTlvExtraPadding, static_cast<uint16_t>(end - at - kStampTlvHeaderLength));
        if (!ext.zero_padding) {
            fill_pseudo_random(value, static_cast<std::size_t>(end - value), index);
        }
        at = end;
    }
    if (!hmac_tlv) {
        return true;
    }
    // at stays at the start of this TLV, so the range from area to at given to compute ends just
    // before it, the same range read_stamp_reply_tlvs verifies in a reply.
    uint8_t *mac = put_header(at, kStampTlvHmac, kStampHmacTlvLength);
    // It covers the Sequence Number and the TLVs before it, not T1:
    // computed here, before the clock is read.
    return key->compute({packet, 4}, {area, static_cast<std::size_t>(at - area)},
                        std::span<uint8_t, kStampHmacLength>(mac, kStampHmacLength));
}

// Call this after write_stamp_request, which clears the packet, and with the same key, since the
// key decides where T1 goes. T1 is written before sealing because the base HMAC covers it; without
// a key there is nothing to fail and the result is true.
bool stamp_request_time(uint8_t *packet, const TWAMPTimestamp &t1, const HmacSha256 *key) {
    std::memcpy(packet + time_offset(key), &t1, sizeof t1);
    return key == nullptr || seal_stamp_packet(*key, packet);
}
