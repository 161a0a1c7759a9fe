// How a TWAMP-Control attempt failed, as values each program turns into its
// own words: the step that was under way, what went wrong there, and the
// figures that go with it (an errno, an Accept code, what a greeting held).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/security/security_failure.h"

// The control message a step sends or waits for (RFC 5357 section 3).
enum class ControlStep {
    kConnect,
    kGreeting,
    kSetUpResponse,
    kServerStart,
    kRequestSession,
    kAcceptSession,
    kStartSessions,
    kStartAck,
    kRunning,  // the sessions run; nothing more is expected from the server
    kStopSessions,
};

enum class ControlFault {
    kNone,
    kSystemError,     // the connect, a send or a receive failed with `error`
    kClosed,          // the server closed the connection while `step` was awaited
    kNoModeOffered,   // a greeting with Modes 0: the server will not serve this
                      // client, most often because every slot is taken (RFC 4656 section 3.1)
    kNoSecurityMode,  // a greeting whose Modes has feature bits but no security mode
    kNotTwamp,        // octets that cannot be a ServerGreeting
    kNoCommonMode,    // no security mode both sides allow: the client gave up with Mode 0
    kSecurity,        // a check of modes 2, 4 and 8 failed (`security`, `detail`)
    kRefused,         // the answer awaited in `step` has an Accept code other than 0
};

struct ControlFailure {
    ControlFault fault = ControlFault::kNone;
    ControlStep step = ControlStep::kConnect;
    int error = 0;               // kSystemError
    uint8_t accept = 0;          // kRefused
    bool after_token = false;    // kRefused of a ServerStart that answered a Token (modes 2, 4, 8)
    SecurityFailure security = SecurityFailure::kCryptoFailure;  // kSecurity
    const char *detail = "";     // kSecurity: what failed, for a log line
    uint32_t offered = 0;        // kNoCommonMode: the greeting's Modes, host order
    std::size_t octets = 0;      // kNotTwamp: the octets received
    std::string opening = {};    // kNotTwamp: their first line when it is printable text, else ""
};

// One line on what failed, for a log ("the server refused the set-up with
// Accept 3"); "" for kNone.
std::string control_failure_text(const ControlFailure &failure);
