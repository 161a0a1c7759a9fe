// The client's results as JSON Lines (--json): one object per line on
// standard output. Every text that reaches an object may come from outside
// (the -s name, error texts in any locale) and may be invalid UTF-8: it is
// written with invalid sequences replaced, and nothing here throws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/failure.h"
#include "client/interval_report.h"
#include "client/session_record.h"
#include "common/measure/packet_outcome.h"
#include "client/settings.h"
#include "common/metrics.h"
#include "common/twamp.h"

// What the run object reports beside the settings and the outcome.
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

    void add(const SessionRecord &record);
};

// The wall clock now, and a time in microseconds since the Unix epoch, as
// RFC 3339 UTC texts with `fraction_digits` (3 or 6) digits of a second.
std::string rfc3339_now();
std::string rfc3339_usec(uint64_t usec_since_epoch, int fraction_digits);

// The objects; their fields are listed in the README and in --help.
nlohmann::json packet_json(uint32_t session, const PacketOutcome &outcome, uint32_t workmode);
nlohmann::json interval_json(uint32_t session, const IntervalFigures &figures);
struct SessionIdentity {
    uint32_t index;
    const char *server_address;
    uint16_t sender_port;
    uint16_t reflector_port;
    uint32_t workmode;
};
nlohmann::json session_json(const SessionIdentity &id, const SessionRecord &record);
nlohmann::json run_json(const char *progname, const ClientSettings &s, const RunSummary &run,
                        const ClientFailure &failure, int exit_status);

// Builds an object and writes it as one line to standard output; a failure
// to build or write it loses the line and nothing else.
void emit_json(const std::function<nlohmann::json()> &build) noexcept;
