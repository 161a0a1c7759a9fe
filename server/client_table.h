// The client table's records: one per control connection, each with its test
// sessions. Their life (placing, sockets, ends, release) is in server/slot.h.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "common/arrival.h"
#include "common/twamp.h"

inline constexpr int kMaxClients = 10;
inline constexpr int kMaxSessionsPerClient = 10;
inline constexpr std::size_t kControlBufferSize = 4096;

enum ClientStatus : int32_t {
    kOffline = 0,     // slot free
    kConnected = 1,   // ServerGreeting sent; waiting for the SetUpResponse
    kConfigured = 2,  // ServerStart sent; RequestTWSession and StartSessions served
    kTesting = 3,     // StartACK sent; test sockets watched; StopSessions served
};

// Times named "steady" are CLOCK_MONOTONIC readings: a step of the wall clock
// moves none of the deadlines counted from them.
struct active_session {
    int socket;                // UDP test socket; -1 once closed
    RequestSession req;        // the request, wire order, ReceiverPort = the bound port
    uint16_t server_oct;       // servo in reflect-octets mode, else 0
    uint32_t sid_addr;         // SID octets 0-3, wire order
    TWAMPTimestamp sid_time;   // SID octets 4-11, network order
    uint32_t sid_rand;         // SID octets 12-15, wire order
    uint32_t seq_nb;           // reflector sequence number of the next reflection
    uint32_t snd_nb;           // sender sequence number of the newest packet counted
    uint32_t fw_msg;           // forward packets counted since the first reflection
    uint32_t fw_lst_msg;       // forward packets counted as lost
    struct timeval last_packet_time;  // steady: StartSessions or the last packet from the peer (REFWAIT)
    ControlWarning control_warning;   // the socket's unknown-control-message warning
};

struct client_info {
    ClientStatus status;
    int socket;                    // control connection
    sockaddr_storage peer;         // the control peer's address, of the configured family
    int mode;                      // authmode, then the SetUpResponse's whole Mode word
    int sess_no;                   // sessions in use, 0 to 10
    struct timeval shutdown_time;  // steady: arrival of the last StopSessions; zero while none
    active_session sessions[kMaxSessionsPerClient];
    // Control-stream framing: octets received and not yet served.
    uint8_t buffer[kControlBufferSize];
    std::size_t buffered;
    // Steady: the later of the last control arrival and the moment the slot
    // left the testing state (SERVWAIT).
    struct timeval idle_since;
};
