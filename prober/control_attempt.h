// The outcome a failed TWAMP-Control attempt counts as in the prober's
// metrics (pathecho_session_attempts_total{result}).
#pragma once

#include "common/sender/control_failure.h"
#include "prober/target_observer.h"

// The attempt result of a failed connect or receive with `error` (errno).
AttemptResult attempt_result_of_errno(int error);

// The attempt result of a control failure: the server's refusals as
// kRefused, the checks of modes 2, 4 and 8 (and an Accept 1 that answers the
// Token) as kAuthFailed, the connection's failures by their errno.
AttemptResult attempt_result_of(const ControlFailure &failure);
