#include "server/stamp_tlv_answer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <span>

namespace {

constexpr uint8_t kProcessed = 0x00;
constexpr uint8_t kUnrecognized = kStampTlvFlagUnrecognized;
// A malformed TLV was not processed either: U and M (RFC 8972 section 4).
constexpr uint8_t kMalformed = kStampTlvFlagUnrecognized | kStampTlvFlagMalformed;
// An integrity failure leaves every TLV unprocessed: U and I (section 4.8).
constexpr uint8_t kIntegrityFailed = kStampTlvFlagUnrecognized | kStampTlvFlagIntegrity;

// IPv4, or IPv4-mapped on a dual-stack socket: 4 octets; else the 16 of IPv6.
bool ipv4_of(const sockaddr_storage &sa, uint8_t *out4, uint8_t *out16, uint16_t *port) {
    if (sa.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(sa);
        std::memcpy(out4, &in.sin_addr, 4);
        *port = in.sin_port;
        return true;
    }
    if (sa.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(sa);
        *port = in6.sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            std::memcpy(out4, reinterpret_cast<const uint8_t *>(&in6.sin6_addr) + 12, 4);
            return true;
        }
        std::memcpy(out16, &in6.sin6_addr, 16);
        return false;
    }
    *port = 0;
    std::memset(out4, 0, 4);
    return true;
}

// The sub-TLV length a known Location sub-type needs; 0 for an unknown one.
uint16_t sub_length_of(uint8_t type) {
    if (type >= kStampSubSourceMac && type <= kStampSubSourceEui64) {
        return kStampMacSubLength;
    }
    if (type >= kStampSubDestinationIp && type <= kStampSubSourceIpv6) {
        return kStampAddressSubLength;
    }
    return 0;
}

// The answer sub-TLV in place of a request (or answer) sub-TLV.
void fill_address_sub(uint8_t *sub, uint8_t type, const StampTlvContext &context) {
    StampTlvHeader header;
    std::memcpy(&header, sub, sizeof header);
    header.flags = kProcessed;
    uint8_t *value = sub + kStampTlvHeaderLength;
    if (type <= kStampSubSourceEui64) {
        // A UDP socket sees no link-layer source address: EUI-64, zero
        // (RFC 8972 section 4.2.2: no source MAC).
        header.type = kStampSubSourceEui64;
        std::memset(value, 0, kStampMacSubLength);
    } else {
        const bool destination = type <= kStampSubDestinationIpv6;
        const sockaddr_storage &address = destination ? context.local : context.sender;
        uint8_t v4[4];
        uint8_t v6[16];
        uint16_t port;
        std::memset(value, 0, kStampAddressSubLength);
        // By policy an address may go unreported: the answer type of its
        // family, the address zero (section 4.2.2).
        const bool report = context.location == StampLocationReport::kAll;
        if (ipv4_of(address, v4, v6, &port)) {
            header.type = destination ? kStampSubDestinationIpv4 : kStampSubSourceIpv4;
            if (report) {
                std::memcpy(value, v4, 4);
            }
        } else {
            header.type = destination ? kStampSubDestinationIpv6 : kStampSubSourceIpv6;
            if (report) {
                std::memcpy(value, v6, 16);
            }
        }
    }
    std::memcpy(sub, &header, sizeof header);
}

// Location (section 4.2): false, nothing written, when a sub-TLV is not
// well formed; the bad sub-TLV then gets U and M.
bool answer_location(uint8_t *tlv, uint16_t length, const StampTlvContext &context) {
    uint8_t *value = tlv + kStampTlvHeaderLength;
    // Check every sub-TLV before writing any.
    for (std::size_t pos = kStampLocationPortsLength; pos < length;) {
        const std::size_t left = length - pos;
        const uint16_t sub_length = left >= kStampTlvHeaderLength
                                        ? static_cast<uint16_t>(value[pos + 2] << 8 | value[pos + 3])
                                        : 0;
        const uint16_t want = left >= kStampTlvHeaderLength ? sub_length_of(value[pos + 1]) : 0;
        if (left < kStampTlvHeaderLength || sub_length > left - kStampTlvHeaderLength ||
            (want != 0 && sub_length != want)) {
            value[pos] = kMalformed;
            return false;
        }
        pos += kStampTlvHeaderLength + sub_length;
    }
    uint8_t v4[4];
    uint8_t v6[16];
    StampLocationPorts ports;
    ipv4_of(context.local, v4, v6, &ports.destination_port);
    ipv4_of(context.sender, v4, v6, &ports.source_port);
    if (context.location == StampLocationReport::kNone) {
        ports = {};  // unreported: zero (section 4.2.2)
    }
    std::memcpy(value, &ports, sizeof ports);
    for (std::size_t pos = kStampLocationPortsLength; pos < length;) {
        const uint8_t type = value[pos + 1];
        const uint16_t sub_length = static_cast<uint16_t>(value[pos + 2] << 8 | value[pos + 3]);
        if (sub_length_of(type) != 0) {
            fill_address_sub(value + pos, type, context);
        } else {
            value[pos] = kUnrecognized;  // RFC 8972 section 4.2.1 applies section 4
        }
        pos += kStampTlvHeaderLength + sub_length;
    }
    return true;
}

void answer_timestamp_info(uint8_t *value, const StampTlvContext &context) {
    // Sub-TLVs after the four codes (none defined) are left as sent, U set.
    std::memcpy(value, &context.timestamp_info, sizeof context.timestamp_info);
}

void answer_cos(uint8_t *value, const StampTlvContext &context, StampTlvAnswer *answer) {
    StampClassOfService cos;
    std::memcpy(&cos, value, sizeof cos);
    StampCosFields fields = read_stamp_cos(cos);
    fields.dscp2 = static_cast<uint8_t>(context.received_tos >> 2);
    fields.ecn = static_cast<uint8_t>(context.received_tos & 3);
    const bool permitted = ((context.permitted_dscp >> fields.dscp1) & 1) != 0;
    fields.rp = permitted ? 0 : 1;
    cos = make_stamp_cos(fields);
    std::memcpy(value, &cos, sizeof cos);
    if (!answer->cos) {  // several CoS TLVs: the first one marks the reply
        answer->cos = true;
        answer->reply_dscp = permitted ? fields.dscp1 : fields.dscp2;
    }
}

uint8_t answer_direct(uint8_t *value, const StampTlvContext &context) {
    if (!context.counters_known) {
        return kUnrecognized;  // zeros would read as total loss
    }
    StampDirectMeasurement counters;
    std::memcpy(&counters, value, sizeof counters);
    counters.r_rxc = htonl(context.rx_count);
    counters.r_txc = htonl(context.tx_count);
    std::memcpy(value, &counters, sizeof counters);
    return kProcessed;
}

uint8_t answer_access_report(uint8_t *value) {
    StampAccessReport report;
    std::memcpy(&report, value, sizeof report);
    const uint8_t id = report.id_resv >> 4;
    if (id != kStampAccess3gpp && id != kStampAccessNon3gpp) {
        return kUnrecognized;  // section 4.6: not acted on; no octet removed
    }
    report.id_resv = static_cast<uint8_t>(id << 4);
    report.reserved = 0;
    std::memcpy(value, &report, sizeof report);
    return kProcessed;
}

void answer_follow_up(uint8_t *value, const StampTlvContext &context, StampTlvAnswer *answer) {
    StampFollowUp follow_up = {};
    // A stateless reflector zeroes the fields (section 4.7); so does a first
    // reply, or one whose predecessor's transmit time is not known.
    if (context.stateful && context.follow_up_known) {
        follow_up.seq_number = htonl(context.follow_up_seq);
        follow_up.timestamp = context.follow_up_time;
        follow_up.mode = context.follow_up_mode;
    }
    std::memcpy(value, &follow_up, sizeof follow_up);
    answer->follow_up = true;
}

enum class Integrity {
    kHolds,
    kFails,
    kMalformedHmac,  // an HMAC TLV whose Length is not 16: nothing can be verified
};

// Section 4.8, with the readings: exactly one HMAC TLV, Length 16, only
// Extra Padding after it, a key, and the MAC of Sequence Number || the TLVs
// before it. An area of nothing but Extra Padding needs no HMAC TLV. An
// HMAC TLV of another Length is malformed (sections 4 and 4.8), with
// its index in *malformed_at.
Integrity integrity_of(const uint8_t *request, const uint8_t *area, const StampTlvWalk &walk,
                       const StampTlvContext &context, bool *checked, std::size_t *malformed_at) {
    std::size_t hmacs = 0;
    std::size_t at = 0;
    bool only_padding = !walk.malformed;
    for (std::size_t i = 0; i < walk.count; ++i) {
        if (walk.tlvs[i].type == kStampTlvHmac) {
            if (walk.tlvs[i].length != kStampHmacTlvLength) {
                *checked = true;
                *malformed_at = i;
                return Integrity::kMalformedHmac;
            }
            ++hmacs;
            at = i;
        } else if (walk.tlvs[i].type != kStampTlvExtraPadding) {
            only_padding = false;
        }
    }
    *checked = hmacs != 0 || (context.authenticated && !only_padding);
    if (!*checked) {
        return Integrity::kHolds;
    }
    if (hmacs != 1 || context.key == nullptr) {
        return Integrity::kFails;
    }
    for (std::size_t i = at + 1; i < walk.count; ++i) {
        if (walk.tlvs[i].type != kStampTlvExtraPadding) {
            return Integrity::kFails;
        }
    }
    const std::size_t offset = walk.tlvs[at].offset;
    return context.key->verify({request, 4}, {area, offset},
                               std::span<const uint8_t, kStampHmacLength>(area + offset + kStampTlvHeaderLength,
                                                                           kStampHmacLength))
               ? Integrity::kHolds
               : Integrity::kFails;
}

}  // namespace

StampTlvAnswer answer_stamp_tlvs(const uint8_t *request, uint8_t *reply, std::size_t base, std::size_t length,
                                 const StampTlvContext &context) {
    StampTlvAnswer answer;
    if (length <= base) {
        return answer;
    }
    uint8_t *area = reply + base;
    const std::size_t area_length = length - base;
    thread_local StampTlvWalk walk;  // 1.4 kB kept off the stack, one per thread
    walk_stamp_tlvs(area, area_length, &walk);

    bool checked = false;
    std::size_t malformed_hmac = 0;
    const Integrity integrity = integrity_of(request, request + base, walk, context, &checked, &malformed_hmac);
    if (integrity == Integrity::kMalformedHmac) {
        // Malformed: processing stops there and the rest is copied (section
        // 4); the TLVs before it cannot be verified, so none is used: they
        // come back unprocessed.
        for (std::size_t i = 0; i < malformed_hmac; ++i) {
            area[walk.tlvs[i].offset] = kUnrecognized;
        }
        area[walk.tlvs[malformed_hmac].offset] = kMalformed;
        answer.malformed = true;
        return answer;
    }
    if (integrity == Integrity::kFails) {
        for (std::size_t i = 0; i < walk.count; ++i) {
            area[walk.tlvs[i].offset] = kIntegrityFailed;
        }
        if (walk.malformed) {
            area[walk.malformed_at] = kIntegrityFailed;
        }
        answer.integrity_failed = true;
        return answer;
    }

    std::size_t hmac_offset = 0;
    bool reseal = false;
    bool stopped = false;
    for (std::size_t i = 0; i < walk.count && !stopped; ++i) {
        const StampTlvPlace &place = walk.tlvs[i];
        uint8_t *tlv = area + place.offset;
        uint8_t *value = tlv + kStampTlvHeaderLength;
        uint8_t flags = kProcessed;
        if (!stamp_tlv_length_valid(place.type, place.length)) {
            if (place.type == kStampTlvFollowUp) {
                // Section 4.7: zero the Sequence Number and the timestamp.
                std::memset(value, 0, place.length < 12 ? place.length : 12);
            }
            tlv[0] = kMalformed;
            stopped = true;
            continue;
        }
        switch (place.type) {
        case kStampTlvExtraPadding:
            break;
        case kStampTlvLocation:
            if (!answer_location(tlv, place.length, context)) {
                flags = kMalformed;
                stopped = true;
            }
            break;
        case kStampTlvTimestampInfo:
            answer_timestamp_info(value, context);
            break;
        case kStampTlvClassOfService:
            answer_cos(value, context, &answer);
            break;
        case kStampTlvDirectMeasurement:
            flags = answer_direct(value, context);
            break;
        case kStampTlvAccessReport:
            flags = answer_access_report(value);
            break;
        case kStampTlvFollowUp:
            answer_follow_up(value, context, &answer);
            break;
        case kStampTlvHmac:
            // integrity_holds verified it: computed anew once the rest is final.
            reseal = checked;
            hmac_offset = place.offset;
            break;
        default:
            flags = kUnrecognized;
            break;
        }
        tlv[0] = flags;
    }
    if (walk.malformed && !stopped) {
        area[walk.malformed_at] = kMalformed;
        stopped = true;
    }
    answer.malformed = stopped;
    if (reseal) {
        uint8_t *mac = area + hmac_offset + kStampTlvHeaderLength;
        if (!context.key->compute({reply, 4}, {area, hmac_offset}, std::span<uint8_t, kStampHmacLength>(mac, kStampHmacLength))) {
            std::memset(mac, 0, kStampHmacLength);
        }
    }
    return answer;
}
