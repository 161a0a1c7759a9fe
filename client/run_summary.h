// What a whole client run learned beside its sessions' records: the server,
// the mode, the sessions accepted, and the totals over every session.
#pragma once

#include <cstdint>
#include <string>

#include "client/session_record.h"

struct RunSummary {
    std::string start_time;       // RFC 3339, UTC
    std::string server_address;   // empty until known
    bool mode_agreed = false;
    uint32_t workmode = 0;
    uint32_t sessions_accepted = 0;
    uint64_t packets_sent = 0;    // whose fate is known
    uint64_t reflections_matched = 0;
    uint64_t rt_lost = 0;
    uint64_t send_failures = 0;
    uint64_t datagrams_discarded = 0;  // every datagram on a test socket not used

    // Adds a session's figures to the totals.
    void add(const SessionRecord &record);
};
