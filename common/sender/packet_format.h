// What a sender's test packets are: TWAMP-Test (RFC 5357 section 4.1.2, in
// the agreed mode) or STAMP (RFC 8762 section 4.2), and how long each is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/sender/stamp_request.h"
#include "common/twamp.h"

enum class Protocol { kTwamp, kStamp };

struct PacketFormat {
    Protocol protocol = Protocol::kTwamp;
    uint32_t workmode = kModeUnauthenticated;  // TWAMP: the agreed mode word
    std::size_t length = 0;                    // octets of each packet sent
    uint16_t server_octets = 0;                // TWAMP: the AcceptSession's, network order
    StampExtensionSettings stamp;              // STAMP: TLVs, SSID, authenticated mode
};

// The packet length sent for `requested` octets: at least the mode's
// shortest (TWAMP) or what the STAMP base and the asked TLVs need, at most
// 1472; a STAMP length that leaves 1 to 3 octets after them, no room for an
// Extra Padding TLV's header, is raised by what that header needs.
std::size_t packet_length_for(Protocol protocol, uint32_t workmode, std::size_t requested,
                              const StampExtensionSettings &stamp = {});
