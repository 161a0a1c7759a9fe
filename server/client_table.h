// The client table's records: one slot per control connection, each with its
// test sessions. A slot owns its descriptors and security state, so that
// releasing it is resetting it; its life (placing, sockets, ends, release)
// is in server/slot.h.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/unique_fd.h"
#include "server/settings.h"
#include "server/slot_security.h"
#include "server/steady_time.h"
#include "server/twamp_session.h"

inline constexpr std::size_t kControlBufferSize = 4096;

enum ClientStatus : int32_t {
    kOffline = 0,     // slot free
    kConnected = 1,   // ServerGreeting sent; waiting for the SetUpResponse
    kConfigured = 2,  // ServerStart sent; RequestTWSession and StartSessions served
    kTesting = 3,     // StartACK sent; test sockets watched; StopSessions served
};

// Times are steady (server/steady_time.h). The table holds max_connections()
// slots, each with room for max_sessions() sessions.
struct Slot {
    Slot() : sessions(static_cast<std::size_t>(max_sessions())) {}

    ClientStatus status = kOffline;
    unique_fd socket;              // control connection
    bool ready = false;            // the current pass found it readable
    sockaddr_storage peer = {};    // the control peer's address, of the configured family
    int mode = 0;                  // authmode, then the SetUpResponse's whole Mode word
    int sess_no = 0;               // sessions in use, 0 to max_sessions()
    // Sessions StartSessions started and no StopSessions has stopped, those
    // REFWAIT ended included (RFC 5357 section 3.8: a StopSessions must name
    // them all).
    uint32_t sessions_in_progress = 0;
    SteadyUsec shutdown_time = 0;  // arrival of the last StopSessions; zero while none
    std::vector<TestSession> sessions;
    // Control-stream framing: octets received and not yet served.
    uint8_t buffer[kControlBufferSize] = {};
    std::size_t buffered = 0;
    // Steady: the later of the last control arrival and the moment the slot
    // left the testing state (SERVWAIT).
    SteadyUsec idle_since = 0;
    SlotSecurity security;  // modes 2, 4, 8: keys and streams
};

// Calls f(j, session) for each session of the slot whose socket is open.
template <typename Client, typename F>
void for_each_open_session(Client &client, F f) {
    const int admitted = client.sess_no < static_cast<int>(client.sessions.size())
                             ? client.sess_no
                             : static_cast<int>(client.sessions.size());
    for (int j = 0; j < admitted; j++) {
        if (client.sessions[j].open()) {
            f(j, client.sessions[j]);
        }
    }
}
