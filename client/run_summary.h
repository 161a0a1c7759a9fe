// What a whole client run learned beside its sessions' records: the server,
// the mode, the sessions accepted, and the totals over every session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/session_record.h"

// A requested session that was not measured, and why.
struct SessionNotMeasured {
    uint32_t request;    // from 0, in the order requested
    std::string reason;  // "refused by the server: ...", "no local test port: ..."
};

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
    uint64_t icmp_errors = 0;          // the ICMP errors the test packets drew
    std::vector<SessionNotMeasured> not_measured;
    std::vector<uint32_t> silent_sessions;  // measured sessions in which no reflection came back

    // Adds session `index`'s figures to the totals.
    void add(uint32_t index, const SessionRecord &record);
};
