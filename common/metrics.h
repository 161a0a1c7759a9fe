// Per-packet metric lines of the client and the reflector, and the loss ratio
// used by every loss line.
#pragma once

#include <cstdint>

#include "common/twamp.h"

// Set by -v; each program defines it, the metric lines read it.
extern int verbose;

// Prints the client's line for one reflection (verbose only, standard error)
// and returns its round-trip time in microseconds (unsigned, may wrap).
uint64_t print_metrics(uint16_t snd_port, uint16_t rcv_port, uint8_t snd_tos, uint8_t sw_ttl, uint8_t sw_tos,
                       TWAMPTimestamp *recv_resp_time, const ReflectorUPacket *pack, Mode mode);

// Prints the reflector's line for one reflection sent (verbose only, standard error).
void print_metrics_server(char *addr_cl, uint16_t snd_port, uint16_t rcv_port, uint8_t snd_tos, uint8_t fw_tos,
                          const ReflectorUPacket *pack);

// 100 * lost / total in single precision, widened for printing. With no
// packet counted it is a quiet (positive) NaN, so it prints "nan", never "-nan".
double loss_ratio(uint32_t lost, uint32_t total);
