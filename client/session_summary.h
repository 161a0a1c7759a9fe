// The lines a session ends with after its loss report: one line per
// kind of datagram received but not counted, then a summary a network
// engineer compares at a glance (labelled with the session and reflector,
// loss each way, round trip with percentiles, one-way delays, all with
// units). Pure formatters of the session record.
#pragma once

#include <string>

#include "client/reporter.h"
#include "client/session_record.h"

// "Discarded: N implausible replies (their timestamps cannot be right)" and
// the like, one line per kind with a count; "" when nothing was discarded.
std::string discard_lines(const Discards &discards);

// "ICMP errors: 3 port unreachable, 1 time exceeded" with each kind that
// came, then, for a session an ICMP error ended, "The session ended at
// once: port unreachable"; "" without ICMP errors.
std::string icmp_summary_line(const SessionRecord &record);

// "session 0, reflector 192.0.2.1:862" ("[2001:db8::1]:862" for IPv6).
std::string session_label(const SessionIdentity &session);

// The summary block: "--- LABEL ---", the packets with loss each way, the
// round trip (min/mean/max/stddev, p50/p90/p99) and the one-way delays each
// way in ms, each line only when it has figures.
std::string session_summary_lines(const SessionIdentity &session, const SessionRecord &record);
