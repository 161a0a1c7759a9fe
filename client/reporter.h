// The reports of a client run (text lines, JSON objects, the picture) behind
// one interface: each consumes the outcomes of the session loop and the
// records they were applied to, and none recomputes a figure. The loop calls
// every event once, in order, on a ReporterList that hands it to each.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "client/failure.h"
#include "client/interval_report.h"
#include "client/session_record.h"
#include "client/stamp_figures.h"
#include "common/measure/packet_outcome.h"
#include "common/sender/icmp_errors.h"

// What a session is called in the reports.
struct SessionIdentity {
    uint32_t index;              // from 0, in the order measured
    const char *server_address;  // the reflector's address as text
    uint16_t sender_port;        // the local test port
    uint16_t reflector_port;     // the reflector's test port
    uint32_t workmode;           // the agreed mode; 0 without TWAMP-Control
};

// One settled packet, just applied to its session's record.
struct SettledPacket {
    const PacketOutcome &outcome;
    const StampPacketFigures *stamp = nullptr;  // a matched STAMP reply's extensions; null otherwise
};

struct RunSummary;
struct SessionNotMeasured;

// How the run ended, for its last lines.
struct RunEnd {
    const RunSummary &summary;
    const ClientFailure &failure;
    int exit_status;
};

// Each event does nothing unless a reporter consumes it.
class Reporter {
public:
    virtual ~Reporter() = default;
    // Before the session's first packet.
    virtual void session_started(const SessionIdentity &/*session*/) {}
    // In sender order, each after record.apply.
    virtual void packet_settled(const SessionIdentity &/*session*/, const SettledPacket &/*packet*/,
                                const SessionRecord &/*record*/) {}
    // A send failed with `error` (an errno), as it failed.
    virtual void send_failed(const SessionIdentity &/*session*/, int /*error*/) {}
    // An ICMP error one of the session's packets drew, as it came.
    virtual void icmp_error(const SessionIdentity &/*session*/, const IcmpError &/*error*/) {}
    // A --report-every interval has ended.
    virtual void interval_ended(const SessionIdentity &/*session*/, const IntervalFigures &/*figures*/) {}
    // A requested session that will not be measured.
    virtual void session_not_measured(const SessionNotMeasured &/*session*/) {}
    // After its last outcome (or the stop that cut it short).
    virtual void session_ended(const SessionIdentity &/*session*/, const SessionRecord &/*record*/) {}
    // Last: the run's outcome and exit status.
    virtual void run_ended(const RunEnd &/*run*/) {}
};

// Hands every event to each reporter added, in the order added.
class ReporterList final : public Reporter {
public:
    void add(Reporter *reporter) { reporters_.push_back(reporter); }

    void session_started(const SessionIdentity &session) override {
        for (Reporter *r : reporters_) {
            r->session_started(session);
        }
    }
    void packet_settled(const SessionIdentity &session, const SettledPacket &packet,
                        const SessionRecord &record) override {
        for (Reporter *r : reporters_) {
            r->packet_settled(session, packet, record);
        }
    }
    void send_failed(const SessionIdentity &session, int error) override {
        for (Reporter *r : reporters_) {
            r->send_failed(session, error);
        }
    }
    void icmp_error(const SessionIdentity &session, const IcmpError &error) override {
        for (Reporter *r : reporters_) {
            r->icmp_error(session, error);
        }
    }
    void interval_ended(const SessionIdentity &session, const IntervalFigures &figures) override {
        for (Reporter *r : reporters_) {
            r->interval_ended(session, figures);
        }
    }
    void session_not_measured(const SessionNotMeasured &session) override {
        for (Reporter *r : reporters_) {
            r->session_not_measured(session);
        }
    }
    void session_ended(const SessionIdentity &session, const SessionRecord &record) override {
        for (Reporter *r : reporters_) {
            r->session_ended(session, record);
        }
    }
    void run_ended(const RunEnd &run) override {
        for (Reporter *r : reporters_) {
            r->run_ended(run);
        }
    }

private:
    std::vector<Reporter *> reporters_;
};
