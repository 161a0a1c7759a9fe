/*
 * Sorts the ways a control connection can fail into the few results that the metrics count, with
 * system errors going through the errno table and protocol faults decided by their kind.
 */
#include "prober/control_attempt.h"

#include <cerrno>

#include "common/twamp.h"

AttemptResult attempt_result_of_errno(int error) {
    switch (error) {
    case ECONNREFUSED:
        return AttemptResult::kRefused;
    case ETIMEDOUT:
        return AttemptResult::kTimeout;
    case ECONNRESET:
    case EPIPE:
    // No errno at all stands for an orderly end of the stream, so it counts as closed and not as
    // unreachable.
    case 0:
        return AttemptResult::kClosed;
    default:
        return AttemptResult::kUnreachable;  // EHOSTUNREACH, ENETUNREACH, EADDRNOTAVAIL, ...
    }
}

AttemptResult attempt_result_of(const ControlFailure &failure) {
    switch (failure.fault) {
    case ControlFault::kNone:
        return AttemptResult::kOk;
    case ControlFault::kSystemError:
        return attempt_result_of_errno(failure.error);
    case ControlFault::kClosed:
        return AttemptResult::kClosed;
    case ControlFault::kNoModeOffered:
    case ControlFault::kNoSecurityMode:
    case ControlFault::kNotTwamp:
    case ControlFault::kNoCommonMode:
        return AttemptResult::kRefused;
    case ControlFault::kSecurity:
        // The server not offering the secure mode asked for is a refusal, not
        // a key that failed.
        return failure.security == SecurityFailure::kSecureModeRefused ? AttemptResult::kRefused
                                                                        : AttemptResult::kAuthFailed;
    case ControlFault::kRefused:
        // An Accept of kFailure counts against the key only once the Token was sent; the same
        // value at another point is an ordinary refusal.
        return failure.after_token && failure.accept == kFailure ? AttemptResult::kAuthFailed
                                                                 : AttemptResult::kRefused;
    }
    // Reached only by a value outside the enumerators handled above, since each case returns.
    return AttemptResult::kRefused;
}
