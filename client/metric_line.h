// The client's per-packet lines on standard error: the metric line of a
// reflected packet (verbose only) and the placeholder line of a lost one
// (always).
#pragma once

#include <cstdint>

#include "common/measure/packet_outcome.h"
#include "common/metrics.h"
#include "common/twamp.h"

// The line of a reflected packet (verbose only). With the one-way delays
// unknown (a STAMP reply, which carries no TOS either) the Sync, FW_TOS, FWD
// and SWD columns show "-".
void print_metric_line(uint16_t snd_port, uint16_t rcv_port, uint8_t snd_tos, const PacketOutcome &outcome,
                       Mode mode);

// Prints the line for one reflection (verbose only) and returns its
// round-trip time in microseconds (unsigned, may wrap).
uint64_t print_metrics(uint16_t snd_port, uint16_t rcv_port, uint8_t snd_tos, uint8_t sw_ttl, uint8_t sw_tos,
                       TWAMPTimestamp *recv_resp_time, const ReflectorUPacket *pack, Mode mode);

// The placeholder line of a lost packet: its send time, number and ports,
// "-" in every other column.
void print_lost_line(uint16_t snd_port, uint16_t rcv_port, const PacketOutcome &outcome);
