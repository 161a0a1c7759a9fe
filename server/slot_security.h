// The security state of one control connection in modes 2, 4 and 8: the
// greeting it was sent (Challenge, Salt, Count), the client's session keys
// and both directions of the protected control stream (RFC 4656 section
// 3.4). A connection in mode 1 keeps the defaults: its stream passes every
// octet through unchanged. Each test session keeps its own packet keys
// (server/session_security.h).
#pragma once

#include <cstdint>

#include "common/security/control_stream.h"
#include "common/security/token.h"
#include "common/twamp.h"

struct SlotSecurity {
    ServerGreeting greeting{};
    SessionKeys keys;
    ControlChannel chan;
    // Accept of a refusing ServerStart: 3 for a mode refused (RFC 5357
    // section 3.1), 1 for a KeyID or Token that does not verify.
    uint8_t refusal = kAspectNotSupported;
};
