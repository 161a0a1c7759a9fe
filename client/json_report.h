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
#include "client/reporter.h"
#include "client/run_summary.h"
#include "client/session_record.h"
#include "client/settings.h"
#include "common/measure/packet_outcome.h"

// The wall clock now, and a time in microseconds since the Unix epoch, as
// RFC 3339 UTC texts with `fraction_digits` (3 or 6) digits of a second.
std::string rfc3339_now();
std::string rfc3339_usec(uint64_t usec_since_epoch, int fraction_digits);

// The objects; their fields are listed in the README and in --help.
nlohmann::json packet_json(uint32_t session, const PacketOutcome &outcome, uint32_t workmode);
nlohmann::json interval_json(uint32_t session, const IntervalFigures &figures);
// `authenticated_replies`: the replies carry an HMAC (modes 2 and 4,
// authenticated STAMP), so discarded.unauthenticated is a member.
nlohmann::json session_json(const SessionIdentity &id, const SessionRecord &record, bool authenticated_replies);
nlohmann::json run_json(const char *progname, const ClientSettings &s, const RunSummary &run,
                        const ClientFailure &failure, int exit_status);

// The JSON Lines report (--json): with -v a packet object per settled
// packet, an interval object per --report-every interval, a session object
// at each session's end, and the run object last.
class JsonReporter final : public Reporter {
public:
    JsonReporter(const char *progname, const ClientSettings &s) : progname_(progname), s_(s) {}

    void packet_settled(const SessionIdentity &session, const SettledPacket &packet,
                        const SessionRecord &record) override;
    void interval_ended(const SessionIdentity &session, const IntervalFigures &figures) override;
    // Failed sends and ICMP errors are counted in the session object, and a
    // session not measured is kept in the run summary for the run object.
    void session_ended(const SessionIdentity &session, const SessionRecord &record) override;
    void run_ended(const RunEnd &run) override;

private:
    const char *progname_;
    const ClientSettings &s_;
};

// Builds an object and writes it as one line to standard output; a failure
// to build or write it loses the line and nothing else.
void emit_json(const std::function<nlohmann::json()> &build) noexcept;
