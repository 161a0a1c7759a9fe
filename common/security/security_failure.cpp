/*
 * Two lookups turn a SecurityFailure into what to do and what to print. failure_action fills its
 * result in the order reply, accept, close_connection, discard_packet; failure_text returns a
 * literal. Neither keeps state or performs anything, so sending, closing and dropping are left to
 * the caller. Both switches lack a default and end in a fallback return for a value outside the
 * enumerators.
 */
#include "common/security/security_failure.h"

// Each result sets exactly one of the two flags: a failure either ends the control connection or
// costs one test packet.
FailureAction failure_action(SecurityFailure failure) {
    switch (failure) {
    case SecurityFailure::kNoModeOffered:
    case SecurityFailure::kCountAboveMax:
    case SecurityFailure::kCountInvalid:
    case SecurityFailure::kSetUpRefused:
    case SecurityFailure::kBadControlHmac:
        // Nothing is sent with kNone, so kOK is only a filler here and does not report success.
        return {FailureReply::kNone, kOK, true, false};
    case SecurityFailure::kNoCommonMode:
    case SecurityFailure::kSecureModeRefused:
        // RFC 4656 section 3.1: Mode 0 tells the server the client gives up.
        return {FailureReply::kSetUpResponseModeZero, kOK, true, false};
    case SecurityFailure::kModeNotAccepted:
        return {FailureReply::kServerStart, kAspectNotSupported, true, false};
    case SecurityFailure::kUnknownKeyId:
    case SecurityFailure::kBadToken:
        // An unknown KeyID and a bad Token give the same reply, so the Accept value does not tell
        // the client which of them failed; only failure_text tells them apart.
        return {FailureReply::kServerStart, kFailure, true, false};
    case SecurityFailure::kUnknownCommand:
        // RFC 5357 section 3.5 asks for Accept 3; the unknown message's length
        // is unknown, so the stream cannot go on after it.
        return {FailureReply::kAcceptSession, kAspectNotSupported, true, false};
    case SecurityFailure::kBadTestHmac:
    case SecurityFailure::kShortTestPacket:
        // Test packets are judged one by one: a bad one is dropped and counted while the control
        // connection stays open.
        return {FailureReply::kNone, kOK, false, true};
    case SecurityFailure::kCryptoFailure:
        return {FailureReply::kNone, kInternalError, true, false};
    }
    // An unlisted value closes the connection, so a new enumerator without a case stops the
    // session instead of letting it go on.
    return {FailureReply::kNone, kFailure, true, false};
}

// The returned literals live as long as the program; the caller must not free them, and the result
// is not null.
const char *failure_text(SecurityFailure failure) {
    switch (failure) {
    case SecurityFailure::kNoModeOffered:
        return "The server offers no security mode";
    case SecurityFailure::kCountAboveMax:
        return "The server's PBKDF2 iteration count is above the maximum (--max-count)";
    case SecurityFailure::kCountInvalid:
        return "The server's PBKDF2 iteration count is not a power of two of at least 1024";
    case SecurityFailure::kNoCommonMode:
        return "The client and server do not support any usable Mode";
    case SecurityFailure::kSecureModeRefused:
        return "The server offers none of the secure modes asked for; not falling back to unauthenticated mode";
    case SecurityFailure::kModeNotAccepted:
        return "The client chose a mode that was not offered, or more than one";
    case SecurityFailure::kUnknownKeyId:
        return "Unknown KeyID";
    case SecurityFailure::kBadToken:
        return "The Token does not verify (wrong passphrase?)";
    case SecurityFailure::kSetUpRefused:
        return "The server refused the set-up";
    case SecurityFailure::kBadControlHmac:
        return "A control message's HMAC does not verify";
    case SecurityFailure::kUnknownCommand:
        return "Unknown command in the protected control stream";
    case SecurityFailure::kBadTestHmac:
        return "A test packet's HMAC does not verify";
    case SecurityFailure::kShortTestPacket:
        return "A test packet is shorter than its mode's header";
    case SecurityFailure::kCryptoFailure:
        return "The cryptographic library failed";
    }
    return "Security failure";
}
