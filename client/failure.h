// The failures that end a client run. The step that fails records which one
// and the error number at once; the run prints the line once and exits.
// Everything here is a leaf: every step records into it.
#pragma once

#include <cstddef>
#include <string>

#include "common/security/security_failure.h"

enum class FailedStep {
    kNone,
    kNoSuchHost,
    kOpenControlSocket,
    kConnect,
    kReceiveGreeting,
    kNoUsableMode,
    kNoModeOffered,   // a greeting with Modes 0: the server is full or refuses this client
    kNotTwamp,        // octets that cannot be a ServerGreeting: not a TWAMP server
    kSendSetUpResponse,
    kReceiveServerStart,
    kServerStartRefused,
    kSendRequestSession,
    kReceiveAcceptSession,
    kSendStartSessions,
    kReceiveStartAck,
    kStartSessionsRefused,
    kSendStopSessions,
    kSecurity,        // a check of modes 2, 4 and 8 failed (`security` says which)
    kPacketTooShort,  // -l below the agreed mode's shortest test packet
    kControlTimeout,  // a control step got no answer within --control-timeout (`what` names it)
    kNotGreeting,     // the deadline passed after octets that are not a ServerGreeting
    kControlClosed,   // the server closed or reset the control connection during the test
    kSessionsNotMeasured,  // the run completed, but `sessions` of the requested ones were not measured
    kNoReflection,         // the run completed, but no reflection came back in session `session`
    kPlotNotWritten,       // the --plot file could not be written (`reason`: the file and why)
    kInterrupted,  // a stop signal ended a wait; no failure line
};

struct ClientFailure {
    FailedStep step = FailedStep::kNone;
    int error = 0;       // errno of the failed call (perror-form lines)
    int accept = 0;      // the refusing ServerStart's or StartACK's Accept
    int test_port = 0;   // the test port of a failed session request
    int signal = 0;      // the stop signal of kInterrupted
    SecurityFailure security = SecurityFailure::kCryptoFailure;  // of kSecurity
    int min_length = 0;  // of kPacketTooShort
    std::string reason;  // of kNoSuchHost: why the look-up found nothing
    const char *what = "";     // of kControlTimeout: what did not come ("ServerGreeting from")
    std::string peer;          // of kControlTimeout and kNotGreeting: the server's address
    unsigned seconds = 0;      // of kControlTimeout and kNotGreeting: the deadline
    std::size_t octets = 0;    // of kNotGreeting and kNotTwamp: how many came
    std::string endpoint;      // of kNoSuchHost, kConnect and kNotTwamp: "host:port" ("[v6]:port")
    std::string opening;       // of kNotTwamp: the first line that came, when it is text
    bool after_token = false;  // of kServerStartRefused: the refusal answered a Token (modes 2, 4, 8)
    bool closed = false;       // a receive step: the peer closed the connection (no errno of its own)
    unsigned sessions = 0;     // of kSessionsNotMeasured: how many; of kNoReflection: in how many sessions
    unsigned requested = 0;    // of kSessionsNotMeasured: of how many requested
    unsigned session = 0;      // of kNoReflection: the first such session
};

// The text of an accept code (RFC 4656 section 3.3); any code outside 0 to 5
// is "Undefined failure".
const char *get_accept_str(int code);

// Records a failure with the current errno. When a stop signal has arrived,
// the failure is that interruption, whatever step saw it.
void fail(ClientFailure *failure, FailedStep step);

// Records a refusal by the server with its accept code.
void fail_refused(ClientFailure *failure, FailedStep step, int accept);

// Records a control step that got no answer within `seconds`: "No `what`
// `peer` within N s" (`what` ends with its preposition: "ServerStart
// from"); kNotGreeting when `octets` (1 or more) of a greeting came.
void fail_timeout(ClientFailure *failure, const char *what, const std::string &peer, unsigned seconds,
                  std::size_t octets = 0);

// Records a failed security check.
void fail_security(ClientFailure *failure, SecurityFailure why);

// The line of the failure without its newline; "" for kNone and kInterrupted.
std::string failure_text(const ClientFailure &failure);

// Writes the line of the failure (if it has one) to standard error.
void print_failure(const ClientFailure &failure);
