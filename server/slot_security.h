// The security state of one control connection in modes 2, 4 and 8: the
// greeting it was sent (Challenge, Salt, Count), the client's session keys,
// both directions of the protected control stream (RFC 4656 section 3.4) and
// each test session's packet cipher (RFC 4656 section 4.1.2). A connection in
// mode 1 keeps the defaults: its stream passes every octet through unchanged.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common/security/control_stream.h"
#include "common/security/test_session_keys.h"
#include "common/security/token.h"
#include "common/twamp.h"
#include "server/client_table.h"

// One test session's packet keys and the sender packets it dropped because
// their HMAC did not verify or they were shorter than the mode's header.
struct SessionSecurity {
    TestSessionCipher cipher;
    uint32_t rejected = 0;
};

struct SlotSecurity {
    ServerGreeting greeting{};
    SessionKeys keys;
    ControlChannel chan;
    // Accept of a refusing ServerStart: 3 for a mode refused (RFC 5357
    // section 3.1), 1 for a KeyID or Token that does not verify.
    uint8_t refusal = kAspectNotSupported;
    SessionSecurity sessions[kMaxSessionsPerClient];

    void reset() { *this = SlotSecurity{}; }
};

struct ServerState;

SlotSecurity &slot_security(ServerState &state, const client_info *client);

// Seals a reply (HMAC, then encryption, in a protected stream) and sends it
// with one non-blocking send. Returns the send's result, -1 when sealing fails.
ssize_t send_reply(ServerState &state, const client_info *client, void *message, std::size_t length);

template <typename Record>
ssize_t send_reply(ServerState &state, const client_info *client, Record *record) {
    return send_reply(state, client, record, sizeof *record);
}
