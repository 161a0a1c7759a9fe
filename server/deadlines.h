// Every deadline rule of the server, one function each, on the steady clock.
// A rule's deadline is the first instant (steady microseconds) at which it has
// passed: the sweep's expiry test is `now >= deadline`, and the loop's wait
// ends at the earliest of them.
#pragma once

#include <cstdint>
#include <optional>

#include "server/client_table.h"

struct ServerState;

// RFC 5357 section 3.1 (SERVWAIT) and 4.2 (REFWAIT), RFC 4656: 900 seconds.
inline constexpr uint64_t kServWaitUsec = 900ull * 1000000ull;
inline constexpr uint64_t kRefWaitUsec = 900ull * 1000000ull;

// True once the slot has received a StopSessions (its stop time is not zero).
bool stopped(const Slot &client);

// SERVWAIT: a connected or configured slot with nothing received for longer
// than SERVWAIT since it last became idle.
uint64_t servwait_deadline(const Slot &client);

// REFWAIT: a running session with no packet from the peer for longer than
// REFWAIT since StartSessions or its last packet.
uint64_t refwait_deadline(const TestSession &session);
// The same for a session's reflector state wherever it is (a worker's).
uint64_t refwait_deadline(const ReflectorState &reflector);

// Stop + Timeout (RFC 5357 section 3.8): a stopped session lives on while the
// time is not later than the stop time plus its Timeout, read as a duration.
// None while the slot has not been stopped.
std::optional<uint64_t> stop_deadline(const Slot &client, const TestSession &session);

// The end of an accept pause; none while accepting.
std::optional<uint64_t> accept_resume_deadline(const ServerState &state);

// The earlier of a running session's REFWAIT and stop deadlines.
uint64_t session_deadline(const Slot &client, const TestSession &session);

inline bool deadline_reached(uint64_t now_usec, uint64_t deadline_usec) { return now_usec >= deadline_usec; }

// The STAMP reflector's next idle-session end or due summary; none without
// --stamp or when nothing is pending.
std::optional<uint64_t> stamp_deadline(const ServerState &state);

// The earliest deadline of any rule, none when nothing is pending.
std::optional<uint64_t> nearest_deadline(const ServerState &state);

// Time from `now` to the nearest deadline, 0 when it has come; none when no
// deadline is pending.
std::optional<uint64_t> usec_to_nearest_deadline(const ServerState &state, uint64_t now_usec);
