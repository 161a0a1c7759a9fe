// The server's steady time: microseconds of CLOCK_MONOTONIC, for every
// deadline and every instant one is counted from (stop Timeouts, SERVWAIT,
// REFWAIT, the accept pause), so that a step of the wall clock moves none of
// them. A reading of 0 would read as "not yet", so test clocks start above 0
// as the real one does.
#pragma once

#include <cstdint>

using SteadyUsec = uint64_t;

// clock_gettime(CLOCK_MONOTONIC) in microseconds.
SteadyUsec steady_clock_reading();
