/*
 * Keeps the reason a client run ended in one ClientFailure and later turns it into a single line
 * of text. The recording functions set the step and the fields that belong to it, and failure_text
 * reads back the fields its step calls for. The two halves may run far apart, so the error number
 * is copied out of errno when the failure is recorded. A stop signal seen by fail replaces the
 * step, and the run then ends without a line.
 */
#include "client/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/stop_signal.h"
#include "common/twamp.h"

namespace {

// Takes the saved number instead of reading errno, which later calls may have changed by the time
// the line is built.
std::string perror_form(const char *text, int error) { return std::string(text) + ": " + strerror(error); }

// A receive step's line: the perror form, or the end of the connection,
// which has no error number of its own (errno 0 would read "Success").
std::string receive_form(const char *text, const ClientFailure &failure) {
    // The closed flag is tested first, so the error number is ignored when the peer ended the
    // connection.
    return failure.closed ? std::string(text) + ": the server closed the connection"
                          : perror_form(text, failure.error);
}

// Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict for
// "literal" + std::string&& (its bug 105651).
std::string with_port(int test_port, const std::string &text) {
    // Port 5000 and the text "Error" give "[5000] Error".
    std::string line = "[";
    line += std::to_string(test_port);
    line += "] ";
    line += text;
    return line;
}

}  // namespace

// The cast sends negative codes to the default case: -1 becomes a huge unsigned value instead of
// matching a known code.
const char *get_accept_str(int code) {
    switch (static_cast<unsigned>(code)) {
    case kOK:
        return "OK.";
    case kFailure:
        return "Failure, reason unspecified.";
    case kInternalError:
        return "Internal error.";
    case kAspectNotSupported:
        return "Some aspect of the request is not supported.";
    case kPermanentResourceLimitation:
        return "Cannot perform the request due to permanent resource limitations.";
    case kTemporaryResourceLimitation:
        return "Cannot perform the request due to temporary resource limitations.";
    default:
        return "Undefined failure";
    }
}

// Call this straight after the failing call, or set errno first as record_wait_end does, because
// any call in between may overwrite it.
void fail(ClientFailure *failure, FailedStep step) {
    failure->error = errno;
    failure->step = step;
    // A signal can make a wait or a call fail, so the step passed in would blame the connection
    // for what the user stopped. The error number stays recorded, but failure_text gives no text
    // for kInterrupted.
    if (stop_signal() != 0) {
        failure->step = FailedStep::kInterrupted;
        failure->signal = stop_signal();
    }
}

// The server did answer here, so errno has no meaning and is not recorded; the accept code carries
// the reason.
void fail_refused(ClientFailure *failure, FailedStep step, int accept) {
    failure->step = step;
    failure->accept = accept;
}

void fail_timeout(ClientFailure *failure, const char *what, const std::string &peer, unsigned seconds,
                  std::size_t octets) {
    // With octets 0 nothing came and the line names what was awaited; with 12, say, the line
    // reports 12 octets that are not a ServerGreeting. The caller in control.cpp passes a count
    // only in the greeting step, which is why that text can name the message itself.
    failure->step = octets != 0 ? FailedStep::kNotGreeting : FailedStep::kControlTimeout;
    // Only the pointer is kept, so the text must live until the line is built; the string literals
    // from awaited_text do. The peer is copied into a std::string.
    failure->what = what;
    failure->peer = peer;
    failure->seconds = seconds;
    failure->octets = octets;
}

void fail_security(ClientFailure *failure, SecurityFailure why) {
    failure->step = FailedStep::kSecurity;
    failure->security = why;
}

// Each case reads only the fields its step fills, so a new step needs both its recording and its
// case here.
std::string failure_text(const ClientFailure &failure) {
    switch (failure.step) {
    case FailedStep::kNone:
    case FailedStep::kInterrupted:
        return "";
    case FailedStep::kNoSuchHost:
        return "Error, no such host: " + failure.endpoint + ": " + failure.reason;
    case FailedStep::kOpenControlSocket:
        return perror_form("Error opening socket", failure.error);
    case FailedStep::kConnect:
        // The temporary string lives until the end of the full expression, so the c_str() pointer
        // stays valid throughout perror_form.
        return perror_form(("Error connecting to " + failure.endpoint).c_str(), failure.error);
    case FailedStep::kReceiveGreeting:
        return receive_form("Error receiving Server Greeting", failure);
    case FailedStep::kNoUsableMode:
        return "The server does not support any usable Mode";
    case FailedStep::kNoModeOffered:
        // RFC 4656 section 3.1: Modes 0 means the server will not serve this
        // client; a server whose every slot is taken answers so.
        return "The server does not support any usable Mode: its greeting offers no mode, so it is at its "
               "connection limit or refuses this client";
    case FailedStep::kNotTwamp:
        // The opening text is quoted when there is some; otherwise the count stands in, as in "it
        // sent 20 octets".
        return "Not a TWAMP server at " + failure.endpoint + ": it sent " +
               (failure.opening.empty() ? std::to_string(failure.octets) + " octets"
                                        : "\"" + failure.opening + "\"") +
               ", which cannot be a ServerGreeting";
    case FailedStep::kSendSetUpResponse:
        return perror_form("Error sending Greeting Response", failure.error);
    case FailedStep::kReceiveServerStart:
        return receive_form("Error Receiving Server Start", failure);
    case FailedStep::kServerStartRefused:
        // Both conditions are needed for the hint: without a Token no key was tried, and any other
        // accept code has a text of its own, so those refusals get the plain line below.
        if (failure.after_token && failure.accept == kFailure) {
            // A server answers a Token it cannot verify with Accept 1 (RFC 4656 section 3.1).
            return std::string("Request failed: ") + get_accept_str(failure.accept) +
                   " After the Token, this suggests a wrong passphrase or key (or a KeyID the server does not "
                   "know)";
        }
        return std::string("Request failed: ") + get_accept_str(failure.accept);
    case FailedStep::kSendRequestSession:
        // request_session sets test_port after the failure has been recorded, so the port is known
        // only once that function returns.
        return with_port(failure.test_port, perror_form("Error sending RequestTWSession message", failure.error));
    case FailedStep::kReceiveAcceptSession:
        return with_port(failure.test_port, receive_form("Error receiving Accept-Session", failure));
    case FailedStep::kSendStartSessions:
        return perror_form("Error sending StartSessions", failure.error);
    case FailedStep::kReceiveStartAck:
        return receive_form("Error receiving Start-ACK", failure);
    case FailedStep::kStartSessionsRefused:
        return std::string("Start-Sessions refused: ") + get_accept_str(failure.accept);
    case FailedStep::kSendStopSessions:
        return perror_form("Error sending stop session", failure.error);
    case FailedStep::kSecurity:
        // The argument's type selects the overload for SecurityFailure, so this is not a recursive
        // call.
        return ::failure_text(failure.security);
    case FailedStep::kControlTimeout:
        // The preposition is part of `what`: "ServerStart from" with 10 seconds reads "No
        // ServerStart from", the peer, then "within 10 s".
        return std::string("No ") + failure.what + " " + failure.peer + " within " +
               std::to_string(failure.seconds) + " s";
    case FailedStep::kNotGreeting:
        return "No ServerGreeting from " + failure.peer + " within " + std::to_string(failure.seconds) +
               " s: received " + std::to_string(failure.octets) + " octets that are not a ServerGreeting";
    case FailedStep::kControlClosed:
        return "The server closed the control connection";
    case FailedStep::kSessionsNotMeasured:
        return std::to_string(failure.sessions) + " of " + std::to_string(failure.requested) +
               " requested test sessions were not measured";
    case FailedStep::kNoReflection:
        // The count includes the session named: session 2 with sessions 3 reads "in session 2 (and
        // 2 more)". Testing for more than 1 also keeps the unsigned subtraction from wrapping at
        // 0.
        return "No reflection came back in session " + std::to_string(failure.session) +
               (failure.sessions > 1 ? " (and " + std::to_string(failure.sessions - 1) + " more)" : "");
    case FailedStep::kPlotNotWritten:
        return "Cannot write the picture " + failure.reason;
    case FailedStep::kPacketTooShort:
        return "The packet length (-l) is below the " + std::to_string(failure.min_length) +
               " octets of the agreed mode";
    }
    // Reached only by a value that is no enumerator, since each case above returns. Leaving out a
    // default label lets the compiler warn when a new step has no case.
    return "";
}

void print_failure(const ClientFailure &failure) {
    const std::string text = failure_text(failure);
    // An empty text means there is nothing to report, and skipping it avoids a blank line on
    // standard error.
    if (!text.empty()) {
        fprintf(stderr, "%s\n", text.c_str());
    }
}
