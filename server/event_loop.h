// One pass of the server's loop, as named steps: wait, accept, dispatch the
// control connections, serve the test sockets, serve the STAMP reflector,
// sweep the deadlines.
#pragma once

#include <cstdint>
#include <optional>

#include "server/client_table.h"
#include "server/steady_time.h"

struct ServerState;

// Descriptors reported by one wait at most (listener, 10 control
// connections, 100 test sockets).
inline constexpr int kMaxReadyEvents = 128;

// Runs one pass. `longest_wait_usec` (tests, fuzz targets) caps the wait; none
// waits as long as the deadlines say. A signal during the wait is no failure:
// the wait goes on with the time left unless a stop was asked for. Returns -1
// after reporting a failed wait (the server then ends), else 0.
int run_pass(ServerState &state, std::optional<uint64_t> longest_wait_usec = std::nullopt);

// The sweep of one slot at steady time `now`: ends sessions whose stop
// Timeout or REFWAIT has passed (a testing slot left with none is configured
// again) and releases an idle connection after SERVWAIT.
void sweep_client(ServerState &state, Slot *client, SteadyUsec now);
