#include "common/sender/packet_format.h"

#include <algorithm>

#include "common/security/packet_auth.h"
#include "common/stamp.h"
#include "common/stamp_length.h"

std::size_t packet_length_for(Protocol protocol, uint32_t workmode, std::size_t requested) {
    if (protocol == Protocol::kStamp) {
        std::size_t length = std::clamp(requested, kStampBaseLength, kStampMaxPacket);
        if (length > kStampBaseLength && length < kStampShortestPadded) {
            length = kStampShortestPadded;
        }
        return length;
    }
    return std::clamp(requested, test_packet_layout(workmode).min_length, kMaxTestPacket);
}
