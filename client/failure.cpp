#include "client/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/control.h"

namespace {

void print_perror_form(const char *text, int error) { fprintf(stderr, "%s: %s\n", text, strerror(error)); }

}  // namespace

void fail(ClientFailure *failure, FailedStep step) {
    failure->error = errno;
    failure->step = step;
}

void print_failure(const ClientFailure &failure) {
    switch (failure.step) {
    case FailedStep::kNone:
        break;
    case FailedStep::kOpenControlSocket:
        print_perror_form("Error opening socket", failure.error);
        break;
    case FailedStep::kConnect:
        print_perror_form("Error connecting", failure.error);
        break;
    case FailedStep::kReceiveGreeting:
        print_perror_form("Error receiving Server Greeting", failure.error);
        break;
    case FailedStep::kNoUsableMode:
        fprintf(stderr, "The server does not support any usable Mode\n");
        break;
    case FailedStep::kSendSetUpResponse:
        print_perror_form("Error sending Greeting Response", failure.error);
        break;
    case FailedStep::kReceiveServerStart:
        print_perror_form("Error Receiving Server Start", failure.error);
        break;
    case FailedStep::kServerStartRefused:
        fprintf(stderr, "Request failed: %s\n", get_accept_str(failure.accept));
        break;
    case FailedStep::kSendRequestSession:
        fprintf(stderr, "[%d] ", failure.test_port);
        print_perror_form("Error sending RequestTWSession message", failure.error);
        break;
    case FailedStep::kReceiveAcceptSession:
        fprintf(stderr, "[%d] ", failure.test_port);
        print_perror_form("Error receiving Accept-Session", failure.error);
        break;
    case FailedStep::kSendStartSessions:
        print_perror_form("Error sending StartSessions", failure.error);
        break;
    case FailedStep::kSendStopSessions:
        print_perror_form("Error sending stop session", failure.error);
        break;
    }
}
