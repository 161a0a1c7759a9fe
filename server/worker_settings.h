// --workers: how many threads reflect test packets. 1 (the default) keeps
// every socket in the one loop of the main thread.
#pragma once

#include <cstddef>

inline constexpr int kMaxWorkers = 256;

// The number of reflecting threads, 1 to kMaxWorkers.
int workers();

// "N" (1 to 256) or "auto" (the CPUs the process may run on, at most 256)
// into *count; false for anything else.
bool parse_workers(const char *text, int *count);

// The STAMP sessions worker `index` of `count` keeps of `total`: an equal
// share, the first ones one more for the remainder; never below 1, the
// smallest table.
std::size_t stamp_sessions_share(std::size_t total, int count, int index);

// The writer, used by parse_options only.
void set_workers(int count);

// Back to 1, so the parser can run again.
void reset_worker_settings();
