/*
 * Turns a ControlFailure into one line of text for a log. control_failure_text picks the wording
 * by fault and passes two cases on by step: a system error becomes the name of the call that
 * failed plus the errno text, and a refusal becomes a sentence with the Accept code at its end.
 * The fault decides which other fields are read, so the rest may keep their defaults.
 */
#include "common/sender/control_failure.h"

#include <cstring>

namespace {

// The error number comes from the caller, not from errno, so calls made since the failure cannot
// change the text.
std::string with_error(const char *what, int error) { return std::string(what) + ": " + strerror(error); }

const char *system_call_of(ControlStep step) {
    switch (step) {
    case ControlStep::kConnect:
        return "connect";
    case ControlStep::kSetUpResponse:
    case ControlStep::kRequestSession:
    case ControlStep::kStartSessions:
    case ControlStep::kStopSessions:
        return "send";
    case ControlStep::kRunning:
        return "control connection";
    // The steps left over wait for a message from the server: kGreeting, kServerStart,
    // kAcceptSession and kStartAck.
    default:
        return "receive";
    }
}

std::string refusal_text(const ControlFailure &failure) {
    const std::string code = " with Accept " + std::to_string(failure.accept);
    switch (failure.step) {
    case ControlStep::kServerStart:
        return "the server refused the set-up" + code;
    case ControlStep::kAcceptSession:
        return "the server refused the test session" + code;
    default:
        return "the server refused StartSessions" + code;
    }
}

}  // namespace

std::string control_failure_text(const ControlFailure &failure) {
    switch (failure.fault) {
    case ControlFault::kNone:
        return "";
    case ControlFault::kSystemError:
        return with_error(system_call_of(failure.step), failure.error);
    case ControlFault::kClosed:
        return failure.step == ControlStep::kRunning ? "the server closed the control connection"
                                                     : "the server closed the control connection during the set-up";
    case ControlFault::kNoModeOffered:
        return "the server's greeting offers no mode: it is at its connection limit or refuses this client";
    case ControlFault::kNoSecurityMode:
        return "the server's greeting offers no security mode";
    case ControlFault::kNotTwamp:
        // With 12 octets and an empty opening the text ends in "12 octets that cannot be a
        // ServerGreeting".
        return failure.opening.empty()
                   ? "not a TWAMP server: " + std::to_string(failure.octets) +
                         " octets that cannot be a ServerGreeting"
                   : "not a TWAMP server: it sent \"" + failure.opening + "\"";
    case ControlFault::kNoCommonMode:
        return "the server offers none of the modes asked for (Modes " + std::to_string(failure.offered) + ")";
    case ControlFault::kSecurity:
        // detail must point to a string, since its first character is read; an empty one gives way
        // to the general text for the security failure.
        return *failure.detail != '\0' ? failure.detail : failure_text(failure.security);
    case ControlFault::kRefused:
        return refusal_text(failure);
    }
    // Reached only by a value outside the enumerators, as each of them returns above.
    return "";
}
