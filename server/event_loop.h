// One pass of the server's select loop: wait, accept, dispatch the control
// connections, sweep the test sessions.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <optional>

#include "server/client_table.h"

struct ServerState;

// RFC 5357 section 3.1 (SERVWAIT) and 4.2 (REFWAIT), RFC 4656: 900 seconds.
inline constexpr uint64_t kServWaitUsec = 900ull * 1000000ull;
inline constexpr uint64_t kRefWaitUsec = 900ull * 1000000ull;

// Time from `now` until the earliest deadline of any slot (a stopped session's
// Timeout, SERVWAIT, REFWAIT, the end of an accept pause), such that the sweep
// after it finds the deadline passed; 0 when one has passed already. None
// when no deadline is pending.
std::optional<uint64_t> usec_to_nearest_deadline(const ServerState &state, const struct timeval &now);

// Runs one pass. `longest_wait` (tests, fuzz targets) caps the select wait;
// null waits as long as the deadlines say. Returns -1 after reporting a failed
// select (the server then ends), else 0.
int run_pass(ServerState &state, const struct timeval *longest_wait = nullptr);

// Puts a new connection into the first free slot and greets it; with no free
// slot it gets a greeting offering no mode and is closed. Returns the slot
// index or -1.
int take_connection(ServerState &state, int fd, const sockaddr_storage &peer);

// Puts connection `fd` into slot `index` in `status` without any exchange
// (tests and fuzz targets set up a slot in any state this way).
void place_connection(ServerState &state, int index, int fd, const sockaddr_storage &peer, ClientStatus status);

// The sweep of one slot at time `current`: reflects what its readable test
// sockets hold, ends sessions whose stop Timeout or REFWAIT has passed, and
// releases an idle connection after SERVWAIT.
void sweep_client(ServerState &state, client_info *client, const struct timeval &current);
