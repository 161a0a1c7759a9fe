// What each side does when a security check fails (RFC 4656 sections 3.1,
// 3.2, 4.2 and 6.10; RFC 5357 sections 3.5 and 6), as values the programs
// act on: the reply to send, whether the control connection ends, whether a
// test packet is dropped and counted. The text is one line for standard
// error; it never carries key material.
#pragma once

#include <cstdint>

#include "common/twamp.h"

enum class SecurityFailure {
    kNoModeOffered,        // client: greeting Modes has no security bit
    kCountAboveMax,        // client: greeting Count above its maximum
    kCountInvalid,         // client: Count not a power of two or below 1024
    kNoCommonMode,         // client: no mode both sides allow
    kSecureModeRefused,    // client: only secure modes wanted, none offered
    kModeNotAccepted,      // server: Mode not offered, several security bits or none
    kUnknownKeyId,         // server: KeyID not in its key file
    kBadToken,             // server: Token does not hold its Challenge
    kSetUpRefused,         // client: ServerStart Accept not 0
    kBadControlHmac,       // either: a control message's HMAC does not verify
    kUnknownCommand,       // server: unknown command in a decrypted first block
    kBadTestHmac,          // either: a test packet's HMAC does not verify
    kShortTestPacket,      // either: a test packet below the mode's header length
    kCryptoFailure,        // either: the crypto library or random source failed
};

enum class FailureReply {
    kNone,
    kSetUpResponseModeZero,  // client: SetUpResponse with Mode 0, then close
    kServerStart,            // server: ServerStart with `accept`, Start-Time zero, clear
    kAcceptSession,          // server: Accept-Session with `accept` (sealed), then close
};

struct FailureAction {
    FailureReply reply;
    AcceptCode accept;       // for kServerStart and kAcceptSession
    bool close_connection;
    bool discard_packet;     // test packets: drop (unanswered by a reflector) and count
};

FailureAction failure_action(SecurityFailure failure);

// A fixed line naming the failure, without a newline.
const char *failure_text(SecurityFailure failure);
