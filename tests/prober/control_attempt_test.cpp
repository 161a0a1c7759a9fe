// Each way a TWAMP-Control attempt fails counts as the attempt result an
// operator alerts on: refusals, key failures, and the connection's errors.
#include "prober/control_attempt.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/twamp.h"

namespace {

// A row sets just the fields its failure needs, and designated initializers leave the rest at
// their defaults, so the rows also pin how little attempt_result_of needs to decide. Equal faults
// can count differently: kSecurity is kRefused for kSecureModeRefused but kAuthFailed for
// kCountAboveMax and kBadControlHmac. Accept kFailure is kAuthFailed at ServerStart with
// after_token set, yet kRefused at kStartAck without it.
TEST(ControlAttempt, EachFailureCountsAsItsOutcome) {
    const struct {
        const char *name;
        ControlFailure failure;
        AttemptResult expected;
    } rows[] = {
        {"connection refused", {.fault = ControlFault::kSystemError, .error = ECONNREFUSED}, AttemptResult::kRefused},
        {"connect timed out", {.fault = ControlFault::kSystemError, .error = ETIMEDOUT}, AttemptResult::kTimeout},
        {"no route", {.fault = ControlFault::kSystemError, .error = EHOSTUNREACH}, AttemptResult::kUnreachable},
        {"reset", {.fault = ControlFault::kSystemError, .error = ECONNRESET}, AttemptResult::kClosed},
        {"closed before the greeting", {.fault = ControlFault::kClosed, .step = ControlStep::kGreeting}, AttemptResult::kClosed},
        {"greeting with Modes 0", {.fault = ControlFault::kNoModeOffered},
         AttemptResult::kRefused},
        {"not a TWAMP server", {.fault = ControlFault::kNotTwamp}, AttemptResult::kRefused},
        {"mode not offered", {.fault = ControlFault::kNoCommonMode}, AttemptResult::kRefused},
        {"secure mode not offered", {.fault = ControlFault::kSecurity, .security = SecurityFailure::kSecureModeRefused}, AttemptResult::kRefused},
        {"Count too large", {.fault = ControlFault::kSecurity, .security = SecurityFailure::kCountAboveMax}, AttemptResult::kAuthFailed},
        {"a control HMAC fails", {.fault = ControlFault::kSecurity, .security = SecurityFailure::kBadControlHmac}, AttemptResult::kAuthFailed},
        {"ServerStart refused", {.fault = ControlFault::kRefused, .step = ControlStep::kServerStart, .accept = kAspectNotSupported},
         AttemptResult::kRefused},
        {"Accept 1 for the Token", {.fault = ControlFault::kRefused, .step = ControlStep::kServerStart, .accept = kFailure, .after_token = true}, AttemptResult::kAuthFailed},
        {"session refused", {.fault = ControlFault::kRefused, .step = ControlStep::kAcceptSession, .accept = kTemporaryResourceLimitation},
         AttemptResult::kRefused},
        {"StartSessions refused", {.fault = ControlFault::kRefused, .step = ControlStep::kStartAck, .accept = kFailure}, AttemptResult::kRefused},
    };
    // The trace names the row in a failure message, since both expectations below are shared by
    // all rows.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // For example, fault kSystemError with error ECONNRESET must give kClosed, the same result
        // as a kClosed fault at the greeting, while ECONNREFUSED gives kRefused.
        EXPECT_EQ(attempt_result_of(row.failure), row.expected);
        // The wording is left free here, but a failure whose text is empty would leave an operator
        // with no reason to read.
        EXPECT_NE(control_failure_text(row.failure), "");
    }
}

}  // namespace
