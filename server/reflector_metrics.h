// The reflector's per-packet lines: the metric line of a reflection sent and
// the forward-loss line it prints every ten packets. The formatters are pure.
#pragma once

#include <cstdint>
#include <string>

#include "common/twamp.h"

// The reflector's line for one reflection sent to `addr_cl`: the forward
// delay, its own internal delay and the TOS it sends with (`snd_tos` plus the
// ECN of the arriving `fw_tos`).
std::string reflector_metric_line(const char *addr_cl, uint16_t snd_port, uint16_t rcv_port, uint8_t snd_tos,
                                  uint8_t fw_tos, const ReflectorUPacket *pack);

// Prints reflector_metric_line on standard error when `verbose`.
void print_metrics_server(char *addr_cl, uint16_t snd_port, uint16_t rcv_port, uint8_t snd_tos, uint8_t fw_tos,
                          const ReflectorUPacket *pack, bool verbose);

// "FW Lost packets: L/N, FW Loss Ratio: R%\n" with `lost` of `received`.
std::string reflector_loss_line(uint32_t lost, uint32_t received);
