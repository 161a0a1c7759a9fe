/*
 * Decides which packet lengths are usable and fills the space past the base with one TLV; the
 * length must pass the first function beforehand, as the second tests only the lower bound.
 */
#include "common/stamp_length.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/stamp.h"

const char *stamp_length_refusal(long length) {
    // The limit is cast to long so that a negative length compares as too short instead of
    // becoming a huge unsigned value.
    if (length < static_cast<long>(kStampBaseLength)) {
        return "shorter than the 44-octet STAMP packet";
    }
    if (length > static_cast<long>(kStampMaxPacket)) {
        return "longer than 1472 octets";
    }
    if (length > static_cast<long>(kStampBaseLength) && length < static_cast<long>(kStampShortestPadded)) {
        return "no room for a TLV header after the 44-octet STAMP packet (45 to 47)";
    }
    return nullptr;
}

void write_extra_padding(uint8_t *packet, std::size_t length) {
    if (length < kStampShortestPadded) {
        return;
    }
    // RFC 8972 section 4: a sender sets U and clears M and I; the value may be
    // zeros (section 4.1).
    StampTlvHeader tlv = {};
    tlv.flags = kStampTlvFlagUnrecognized;
    tlv.type = kStampTlvExtraPadding;
    // Length leaves out the 4-octet header: a 100-octet packet gets 52, a 48-octet one gets 0.
    tlv.length = htons(static_cast<uint16_t>(length - kStampShortestPadded));
    std::memcpy(packet + kStampBaseLength, &tlv, sizeof tlv);
    std::memset(packet + kStampShortestPadded, 0, length - kStampShortestPadded);
}
