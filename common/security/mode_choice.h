// Choice and check of the security mode (RFC 4656 section 3.1, RFC 5618
// section 3.1): the client answers with exactly one security bit that both
// sides allow; the server checks what it gets. Pure functions.
#pragma once

#include <cstdint>

#include "common/twamp.h"

// Security modes in the order the client prefers them: the strongest first.
inline constexpr uint32_t kModePreference[] = {kModeEncrypted, kModeAuthenticated, kModeHybrid,
                                               kModeUnauthenticated};

// The modes whose control connection is encrypted and HMAC'd, hence need a key.
inline constexpr uint32_t kProtectedControlModes = kModeAuthenticated | kModeEncrypted | kModeHybrid;

enum class ModeChoice {
    kChosen,              // `mode` holds one security bit and the feature bits
    kNoneOffered,         // the greeting offers no security mode at all
    kNoCommonMode,        // nothing both sides allow; `mode` holds the feature bits only
    kSecureModeRefused,   // the client asks for secure modes only and none of them is offered
};

struct ClientMode {
    ModeChoice status;
    uint32_t mode;
};

// The client's mode word: the strongest security mode that both `authmode`
// and `greeting_modes` allow, with `feature_bits` (non-security bits, kept as
// the caller gives them) beside it. A client without bit 1 in `authmode`
// never falls back to mode 1: the mode words travel unprotected, so a
// man-in-the-middle could otherwise force it (RFC 4656 section 6.7).
ClientMode choose_client_mode(uint32_t authmode, uint32_t greeting_modes, uint32_t feature_bits);

enum class ModeCheck {
    kAccepted,           // one security bit, and one the server offered
    kGaveUp,             // no security bit: the client gives up (RFC 4656 section 3.1)
    kSeveralSecurityBits,
    kNotOffered,
};

// The server's check of the client's Mode word against what it offered.
ModeCheck check_chosen_mode(uint32_t offered, uint32_t chosen);

// The Accept code of the ServerStart that answers a mode check.
AcceptCode accept_for_mode_check(ModeCheck check);

// True when `modes` holds any mode whose control connection needs a key.
constexpr bool modes_need_key(uint32_t modes) { return (modes & kProtectedControlModes) != 0; }

// True when the agreed mode word protects the control connection.
constexpr bool control_protected(uint32_t mode) { return modes_need_key(mode & kSecurityModeMask); }

// True when the agreed mode word authenticates test packets (modes 2 and 4;
// mixed mode 8 sends them unauthenticated, RFC 5618 section 4).
constexpr bool test_packets_protected(uint32_t mode) {
    return (mode & (kModeAuthenticated | kModeEncrypted)) != 0;
}

// "unauthenticated", "authenticated", "encrypted" or "mixed" for the
// security bit of an agreed mode word; "none" without one.
const char *mode_name(uint32_t mode);
