/*
 * Fits a requested packet length to what the protocol, the mode and the STAMP extensions allow.
 */
#include "common/sender/packet_format.h"

#include <algorithm>

#include "common/security/packet_auth.h"
#include "common/stamp.h"

std::size_t packet_length_for(Protocol protocol, uint32_t workmode, std::size_t requested,
                              const StampExtensionSettings &stamp) {
    if (protocol == Protocol::kStamp) {
        const std::size_t needed = stamp_extension_length(stamp);
        std::size_t length = std::clamp(requested, needed, kStampMaxPacket);
        // If 44 octets are needed and 46 requested, the 2 left over cannot hold a 4-octet TLV
        // header, so the length becomes 48.
        if (length > needed && length - needed < kStampTlvHeaderLength) {
            length = needed + kStampTlvHeaderLength;
        }
        return length;
    }
    return std::clamp(requested, test_packet_layout(workmode).min_length, kMaxTestPacket);
}
