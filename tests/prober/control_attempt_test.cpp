// Each way a TWAMP-Control attempt fails counts as the attempt result an
// operator alerts on: refusals, key failures, and the connection's errors.
#include "prober/control_attempt.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/twamp.h"

namespace {

TEST(ControlAttempt, EachFailureCountsAsItsOutcome) {
    auto failure = [](ControlFault fault, ControlStep step) {
        ControlFailure f;
        f.fault = fault;
        f.step = step;
        return f;
    };
    auto system_error = [&](int error) {
        ControlFailure f = failure(ControlFault::kSystemError, ControlStep::kConnect);
        f.error = error;
        return f;
    };
    auto refused = [&](ControlStep step, uint8_t accept, bool after_token) {
        ControlFailure f = failure(ControlFault::kRefused, step);
        f.accept = accept;
        f.after_token = after_token;
        return f;
    };
    auto security = [&](SecurityFailure why) {
        ControlFailure f = failure(ControlFault::kSecurity, ControlStep::kGreeting);
        f.security = why;
        return f;
    };
    const struct {
        const char *name;
        ControlFailure failure;
        AttemptResult expected;
    } rows[] = {
        {"connection refused", system_error(ECONNREFUSED), AttemptResult::kRefused},
        {"connect timed out", system_error(ETIMEDOUT), AttemptResult::kTimeout},
        {"no route", system_error(EHOSTUNREACH), AttemptResult::kUnreachable},
        {"reset", system_error(ECONNRESET), AttemptResult::kClosed},
        {"closed before the greeting", failure(ControlFault::kClosed, ControlStep::kGreeting), AttemptResult::kClosed},
        {"greeting with Modes 0", failure(ControlFault::kNoModeOffered, ControlStep::kGreeting),
         AttemptResult::kRefused},
        {"not a TWAMP server", failure(ControlFault::kNotTwamp, ControlStep::kGreeting), AttemptResult::kRefused},
        {"mode not offered", failure(ControlFault::kNoCommonMode, ControlStep::kGreeting), AttemptResult::kRefused},
        {"secure mode not offered", security(SecurityFailure::kSecureModeRefused), AttemptResult::kRefused},
        {"Count too large", security(SecurityFailure::kCountAboveMax), AttemptResult::kAuthFailed},
        {"a control HMAC fails", security(SecurityFailure::kBadControlHmac), AttemptResult::kAuthFailed},
        {"ServerStart refused", refused(ControlStep::kServerStart, kAspectNotSupported, false),
         AttemptResult::kRefused},
        {"Accept 1 for the Token", refused(ControlStep::kServerStart, kFailure, true), AttemptResult::kAuthFailed},
        {"session refused", refused(ControlStep::kAcceptSession, kTemporaryResourceLimitation, false),
         AttemptResult::kRefused},
        {"StartSessions refused", refused(ControlStep::kStartAck, kFailure, false), AttemptResult::kRefused},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(attempt_result_of(row.failure), row.expected);
        EXPECT_NE(control_failure_text(row.failure), "");
    }
}

}  // namespace
