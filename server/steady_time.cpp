/*
 * Folds the monotonic clock's seconds and nanoseconds into whole microseconds, dropping the
 * remainder.
 */
#include "server/steady_time.h"

#include <time.h>

SteadyUsec steady_clock_reading() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec / 1000);
}
