// The fatal failures of a client run. The step that fails records which one
// and the error number at once; only main prints the line and exits.
#pragma once

enum class FailedStep {
    kNone,
    kOpenControlSocket,
    kConnect,
    kReceiveGreeting,
    kNoUsableMode,
    kSendSetUpResponse,
    kReceiveServerStart,
    kServerStartRefused,
    kSendRequestSession,
    kReceiveAcceptSession,
    kSendStartSessions,
    kSendStopSessions,
};

struct ClientFailure {
    FailedStep step = FailedStep::kNone;
    int error = 0;       // errno of the failed call (perror-form lines)
    int accept = 0;      // the refusing ServerStart's Accept
    int test_port = 0;   // the test port of a failed session request
};

// Records a failure with the current errno.
void fail(ClientFailure *failure, FailedStep step);

// Writes the line of the failure to standard error.
void print_failure(const ClientFailure &failure);
