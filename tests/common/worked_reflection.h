// The reflection of the metric-line tests' worked example, with timestamps
// given in microseconds since the Unix epoch.
#pragma once

#include <arpa/inet.h>

#include <cstdint>

#include "common/twamp.h"

namespace worked_reflection {

inline constexpr uint64_t kT = 1600000000000000ull;  // 2020-09-13 12:26:40 UTC, microseconds

// A timestamp whose get_usec is exactly `usec` (the smallest fraction that
// converts back to it).
inline TWAMPTimestamp ts_for_usec(uint64_t usec) {
    const uint64_t sec = usec / 1000000;
    const uint64_t micro = usec % 1000000;
    const uint64_t fraction = (micro * 4294967296ull + 999999) / 1000000;
    return {htonl(static_cast<uint32_t>(sec + 2208988800ull)), htonl(static_cast<uint32_t>(fraction))};
}

// Reflector number 3 of sender packet 4, sent with TTL 255 and TOS 0xB9.
inline ReflectorUPacket reflection(uint64_t sent, uint64_t received, uint64_t reflected) {
    ReflectorUPacket pack{};
    pack.seq_number = htonl(3);
    pack.sender_seq_number = htonl(4);
    pack.sender_time = ts_for_usec(sent);
    pack.receive_time = ts_for_usec(received);
    pack.time = ts_for_usec(reflected);
    pack.sender_ttl = 255;
    pack.sender_tos = 0xB9;
    return pack;
}

}  // namespace worked_reflection
