/*
 * Computes from the server's state the steady-clock instant at which each waiting rule runs out,
 * and folds them into the earliest one. The loop sleeps until that instant and the sweep tests the
 * same per-slot functions, so a wake-up and the expiry it was meant for agree. Nothing is cached:
 * each call reads the current state.
 */
#include "server/deadlines.h"

#include <algorithm>

#include "common/timestamp.h"
#include "server/server_state.h"
#include "server/stamp_reflector.h"

bool stopped(const Slot &client) { return client.shutdown_time != 0; }

// The extra microsecond makes `now >= deadline` mean strictly longer than SERVWAIT: idle since 5,
// the slot is still in time at 900000005 and expires at 900000006.
uint64_t servwait_deadline(const Slot &client) { return client.idle_since + kServWaitUsec + 1; }

uint64_t refwait_deadline(const TestSession &session) { return refwait_deadline(session.reflector); }

uint64_t refwait_deadline(const ReflectorState &reflector) { return reflector.last_packet_time + kRefWaitUsec + 1; }

std::optional<uint64_t> stop_deadline(const Slot &client, const TestSession &session) {
    if (!stopped(client)) {
        return std::nullopt;
    }
    return client.shutdown_time + duration_usec(&session.req.Timeout) + 1;
}

std::optional<uint64_t> accept_resume_deadline(const ServerState &state) {
    if (!state.accept_paused) {
        return std::nullopt;
    }
    return state.accept_resume_time;
}

// A stop can only bring the end forward: with a Timeout beyond REFWAIT, a silent session still
// ends at REFWAIT.
uint64_t session_deadline(const Slot &client, const TestSession &session) {
    const uint64_t refwait = refwait_deadline(session);
    const std::optional<uint64_t> stop = stop_deadline(client, session);
    return stop ? std::min(refwait, *stop) : refwait;
}

std::optional<uint64_t> stamp_deadline(const ServerState &state) {
    if (state.stamp == nullptr) {
        return std::nullopt;
    }
    const std::optional<StampTime> next = stamp_next_deadline(state.stamp->book);
    if (!next) {
        return std::nullopt;
    }
    return steady_usec_of(*next);
}

std::optional<uint64_t> nearest_deadline(const ServerState &state) {
    std::optional<uint64_t> earliest = accept_resume_deadline(state);
    const auto consider = [&earliest](uint64_t deadline) {
        if (!earliest || deadline < *earliest) {
            earliest = deadline;
        }
    };
    if (const std::optional<uint64_t> stamp = stamp_deadline(state)) {
        consider(*stamp);
    }
    // Slots in other states add nothing, nor does a testing slot without open sessions.
    for (const Slot &client : state.clients) {
        if (client.status == kConnected || client.status == kConfigured) {
            consider(servwait_deadline(client));
        } else if (client.status == kTesting) {
            for_each_open_session(client, [&](int, const TestSession &session) {
                consider(session_deadline(client, session));
            });
        }
    }
    return earliest;
}

std::optional<uint64_t> usec_to_nearest_deadline(const ServerState &state, uint64_t now_usec) {
    const std::optional<uint64_t> earliest = nearest_deadline(state);
    if (!earliest) {
        return std::nullopt;
    }
    // Compared before subtracting, since the unsigned difference for a passed deadline would wrap
    // to an enormous wait.
    return *earliest > now_usec ? *earliest - now_usec : 0;
}
