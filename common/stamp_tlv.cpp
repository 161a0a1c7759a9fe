/*
 * Packs and unpacks the Class of Service word and checks TLVs in two separate steps. The walk
 * tests only that each TLV fits in the area; whether its length suits its type is left to
 * stamp_tlv_length_valid.
 */
#include "common/stamp_tlv.h"

#include <arpa/inet.h>

StampCosFields read_stamp_cos(const StampClassOfService &cos) {
    const uint16_t w = ntohs(cos.word);
    return {static_cast<uint8_t>(w >> 10), static_cast<uint8_t>((w >> 4) & 0x3F), static_cast<uint8_t>((w >> 2) & 3),
            static_cast<uint8_t>(w & 3)};
}

StampClassOfService make_stamp_cos(const StampCosFields &f) {
    // Masking keeps an oversized field out of its neighbours. DSCP1 46, DSCP2 10, ECN 1, RP 0 give
    // 0xB800 + 0xA0 + 0x4 = 0xB8A4.
    const unsigned w = (f.dscp1 & 0x3Fu) << 10 | (f.dscp2 & 0x3Fu) << 4 | (f.ecn & 3u) << 2 | (f.rp & 3u);
    return {htons(static_cast<uint16_t>(w)), 0};
}

void walk_stamp_tlvs(const uint8_t *area, std::size_t length, StampTlvWalk *walk) {
    walk->count = 0;
    walk->malformed = false;
    walk->malformed_at = 0;
    std::size_t pos = 0;
    while (pos < length) {
        // A full table also ends the walk as malformed, which keeps the write below in bounds; the
        // TLVs found so far stay valid.
        if (length - pos < kStampTlvHeaderLength || walk->count == walk->tlvs.size()) {
            walk->malformed = true;
            walk->malformed_at = pos;
            return;
        }
        const uint16_t value_length = static_cast<uint16_t>(area[pos + 2] << 8 | area[pos + 3]);
        // The subtraction cannot wrap, since at least 4 octets are known to remain. With 10 left,
        // a value of 6 fits and 7 does not.
        if (value_length > length - pos - kStampTlvHeaderLength) {
            walk->malformed = true;
            walk->malformed_at = pos;
            return;
        }
        walk->tlvs[walk->count++] = {static_cast<uint16_t>(pos), area[pos + 1], value_length};
        pos += kStampTlvHeaderLength + value_length;
    }
}

bool stamp_tlv_length_valid(uint8_t type, uint16_t length) {
    switch (type) {
    case kStampTlvExtraPadding:
        return true;
    case kStampTlvLocation:
        // Location and Timestamp Information take a minimum because sub-TLVs may follow; the fixed
        // records below need an exact match.
        return length >= kStampLocationPortsLength;
    case kStampTlvTimestampInfo:
        return length >= kStampTimestampInfoLength;
    case kStampTlvClassOfService:
        return length == kStampClassOfServiceLength;
    case kStampTlvDirectMeasurement:
        return length == kStampDirectMeasurementLength;
    case kStampTlvAccessReport:
        return length == kStampAccessReportLength;
    case kStampTlvFollowUp:
        return length == kStampFollowUpLength;
    case kStampTlvHmac:
        return length == kStampHmacTlvLength;
    default:
        if (type >= kStampTlvPrivateFirst && type <= kStampTlvPrivateLast) {
            return length >= 4;
        }
        return true;
    }
}
