// The text lines of a test session, each from the outcomes applied to its
// record: per-packet lines, the ten-packet loss reports, the verbose
// clock-error line, and the lines that end the session.
#pragma once

#include <cstdint>
#include <string>

#include "client/sender.h"
#include "client/session_record.h"
#include "client/settings.h"
#include "common/measure/packet_outcome.h"

// The loss lines of a session over `total` packets: RT, and FW and SW only
// after a loss and only when their figures mean something (the JSON's rule).
std::string session_loss_lines(const SessionRecord &record, uint32_t total);

class SessionText {
public:
    SessionText(const SessionTarget &target, const ClientSettings &s) : target_(target), s_(s) {}

    // The verbose column header, before the session's first packet.
    void start() const;

    // The lines of one outcome, just applied to `record`: with -v the
    // clock-error line at the first reflection and the metric line; the
    // placeholder line of a lost packet; every tenth packet the loss report
    // (after a reflection only when more packets follow; never after a
    // failed send).
    void packet(const PacketOutcome &outcome, const SessionRecord &record) const;

    // The lines that end a session, over the packets whose fate is known:
    // latency, jitter, with -v the per-packet list, then the loss report.
    void end(const SessionRecord &record) const;

private:
    const SessionTarget &target_;
    const ClientSettings &s_;
};
