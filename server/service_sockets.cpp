#include "server/report.h"
#include "server/service_sockets.h"

#include <sys/random.h>

#include <chrono>
#include <cstdio>

#include "server/listener.h"
#include "server/privileges.h"
#include "server/server_state.h"
#include "server/settings.h"
#include "server/stamp_settings.h"
#include "server/worker_settings.h"

namespace {

// Keys the STAMP session table's hash, so that senders cannot pick ports
// that all land in one probe run.
uint64_t session_hash_seed() {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return seed;
}

// One socket per worker on the STAMP port, all bound here, in the thread
// whose capabilities allow it.
bool open_stamp_group(WorkerPool &pool) {
    const StampSettings &settings = stamp_settings();
    const uint64_t seed = session_hash_seed();
    for (int i = 0; i < pool.size(); i++) {
        unique_fd fd = open_stamp_socket(socket_family(), settings.port, true);
        if (!fd.valid()) {
            return false;
        }
        if (!pool.give_stamp(i, std::move(fd), settings, seed)) {
            perror("Error copying the STAMP keys for a worker thread");
            return false;
        }
    }
    return true;
}

bool open_workers(ServerState &state, ServiceSockets *sockets) {
    sockets->workers = std::make_unique<WorkerPool>(workers());
    state.workers = sockets->workers.get();
    if (stamp_settings().enabled && !open_stamp_group(*sockets->workers)) {
        return false;
    }
    if (!watch_descriptor(state, sockets->workers->notice_fd(), {Watched::kWorkers})) {
        perror("Error watching the worker threads' notices");
        return false;
    }
    return true;
}

bool open_stamp_reflector(ServerState &state, ServiceSockets *sockets) {
    const StampSettings &settings = stamp_settings();
    unique_fd fd = open_stamp_socket(socket_family(), settings.port);
    if (!fd.valid()) {
        return false;
    }
    const int watched = fd.get();
    sockets->stamp.emplace(std::move(fd), settings, session_hash_seed());
    state.stamp = &*sockets->stamp;
    if (!watch_descriptor(state, watched, {Watched::kStamp})) {
        report_error("Error watching the STAMP socket");
        return false;
    }
    return true;
}

}  // namespace

bool open_service_sockets(ServerState &state, ServiceSockets *sockets) {
    // --stamp-only: no TWAMP-Control listener, so nothing needs TCP 862.
    if (!stamp_settings().only) {
        sockets->control_listener = open_listener(state);
        if (!sockets->control_listener.valid()) {
            return false;
        }
    }
    if (workers() > 1) {
        if (!open_workers(state, sockets)) {
            return false;
        }
    } else if (stamp_settings().enabled && !open_stamp_reflector(state, sockets)) {
        return false;
    }
    // Binding privileged ports is the only privilege the server needs; any
    // capability kept would let a client ask for privileged test ports.
    if (!drop_all_capabilities()) {
        report_error("Error giving up capabilities");
        return false;
    }
    return true;
}
