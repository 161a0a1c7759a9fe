/*
 * Holds the worker count behind a few accessors, parses its option text and divides the STAMP
 * session table between the workers.
 */
#include "server/worker_settings.h"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

int g_workers = 1;

int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    const int count = CPU_COUNT(&set);
    return count < 1 ? 1 : count;
}

}  // namespace

int workers() { return g_workers; }

bool parse_workers(const char *text, int *count) {
    if (std::strcmp(text, "auto") == 0) {
        const int cpus = usable_cpus();
        *count = cpus > kMaxWorkers ? kMaxWorkers : cpus;
        return true;
    }
    char *end = nullptr;
    errno = 0;
    const long value = strtol(text, &end, 10);
    // "4x" fails because end stops at the x, an empty text because end never moves.
    if (end == text || *end != '\0' || errno != 0 || value < 1 || value > kMaxWorkers) {
        return false;
    }
    *count = static_cast<int>(value);
    return true;
}

std::size_t stamp_sessions_share(std::size_t total, int count, int index) {
    const auto n = static_cast<std::size_t>(count);
    // 10 over 4 workers gives 3, 3, 2, 2; 2 over 4 gives 1 each, so the shares can add up to more
    // than total.
    const std::size_t share = total / n + (static_cast<std::size_t>(index) < total % n ? 1 : 0);
    return share < 1 ? 1 : share;
}

void set_workers(int count) { g_workers = count; }

void reset_worker_settings() { g_workers = 1; }
