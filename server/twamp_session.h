// One admitted TWAMP test session: its test socket, the request that set it
// up, its SID and its reflector state. The reflector state is one value that
// can be handed to another thread with the socket and taken back.
#pragma once

#include <cstdint>

#include "common/arrival.h"
#include "common/twamp.h"
#include "common/unique_fd.h"
#include "server/forward_loss.h"
#include "server/line_rate_limit.h"
#include "server/session_security.h"
#include "server/steady_time.h"

// The forward-loss counters of a session (RFC 5357 section 4.2).
struct ReflectorCounters {
    uint32_t seq_nb = 0;      // reflector sequence number of the next reflection
    uint32_t snd_nb = 0;      // sender sequence number of the newest packet counted
    uint32_t fw_msg = 0;      // forward packets counted since the first reflection
    uint32_t fw_lst_msg = 0;  // forward packets counted as lost
    uint32_t duplicates = 0;  // forward packets whose number had been counted already
    SeenWindow seen;          // the sender numbers seen behind snd_nb
};

// Everything the reflector reads and changes for one session's packets.
struct ReflectorState {
    ReflectorCounters counters;
    SteadyUsec last_packet_time = 0;   // StartSessions or the last packet from the peer (REFWAIT)
    ControlWarning control_warning;        // the socket's unknown-control-message warning
    uint32_t strangers = 0;                // datagrams from hosts other than the control peer, dropped
    uint16_t octets_to_reflect = 0;        // RFC 6038 reflect-octets: padding octets each reflection returns
    SessionSecurity security;              // modes 2 and 4
    // Lines about single packets (failed sends and receives, short or
    // unverified packets, strangers): one a second, the rest counted.
    LineRateLimit packet_lines{1};
};

struct TestSession {
    unique_fd socket;         // UDP test socket; invalid once closed
    bool ready = false;       // the current pass found the socket readable
    RequestSession req = {};  // the request, wire order, ReceiverPort = the bound port
    uint16_t server_oct = 0;  // servo in reflect-octets mode, else 0
    uint32_t sid_addr = 0;    // SID octets 0-3, wire order
    TWAMPTimestamp sid_time = {};  // SID octets 4-11, network order
    uint32_t sid_rand = 0;    // SID octets 12-15, wire order
    ReflectorState reflector;

    bool open() const { return socket.valid(); }
};
