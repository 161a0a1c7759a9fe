// The STAMP reflector's RFC 8972 policies, as the operator sets them: which
// Class of Service a sender may ask for in the reply (section 4.4), which
// Location fields are reported (section 4.2.2), and which elements of the
// 4-tuple identify a session together with the SSID (section 3).
#pragma once

#include <cstdint>

#include "server/stamp_sessions.h"

// --stamp-cos: bit n set when the reply may carry DSCP n. "accept" permits
// every DSCP, "ignore" none (the reply keeps the DSCP that arrived, RP = 1),
// a list such as "0,10-14,46" those named.
inline constexpr uint64_t kEveryDscp = ~uint64_t{0};
// Returns null after filling *mask, else why `text` is refused.
const char *parse_stamp_cos(const char *text, uint64_t *mask);

// --stamp-location: what a Location TLV reports.
enum class StampLocationReport : uint8_t {
    kAll,    // addresses and ports as received
    kPorts,  // the ports; address sub-TLVs answered with zero addresses
    kNone,   // ports and addresses zero
};
const char *parse_stamp_location(const char *text, StampLocationReport *report);

// --stamp-session-key: the elements that, with the SSID, name a session.
enum StampKeyElement : uint8_t {
    kStampKeySsid = 1,     // the SSID of the requests
    kStampKeyAddress = 2,  // the sender's and the local address
    kStampKeyPort = 4,     // the sender's port (the local port is the reflector's one port)
};
inline constexpr uint8_t kStampKeyAll = kStampKeySsid | kStampKeyAddress | kStampKeyPort;
// A comma-separated list of "ssid", "address" and "port", at least one.
const char *parse_stamp_session_key(const char *text, uint8_t *elements);

// `key` with the elements not among `elements` zeroed.
StampSessionKey keep_key_elements(StampSessionKey key, uint8_t elements);
