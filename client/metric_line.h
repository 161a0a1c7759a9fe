// The client's per-packet lines for standard error: the metric line of a
// reflected packet (printed with -v) and the placeholder line of a lost one
// (printed always). The formatters are pure.
#pragma once

#include <cstdint>
#include <string>

#include "common/measure/packet_outcome.h"
#include "common/metrics.h"
#include "common/twamp.h"

// The line of a reflected packet. With the one-way delays unknown (a STAMP
// reply, which carries no TOS either) the Sync, FW_TOS, FWD and SWD columns
// show "-".
std::string metric_line(uint16_t snd_port, uint16_t rcv_port, uint8_t snd_tos, const PacketOutcome &outcome,
                        Mode mode);

// Prints the line for one reflection on standard error when `verbose` and
// returns its round-trip time in microseconds (unsigned, may wrap).
uint64_t print_metrics(uint16_t snd_port, uint16_t rcv_port, uint8_t snd_tos, uint8_t sw_ttl, uint8_t sw_tos,
                       TWAMPTimestamp *recv_resp_time, const ReflectorUPacket *pack, Mode mode, bool verbose);

// The placeholder line of a lost packet: its send time, number and ports,
// "-" in every other column.
std::string lost_line(uint16_t snd_port, uint16_t rcv_port, const PacketOutcome &outcome);
