// The reflector's per-packet metric line.
#pragma once

#include <cstdint>

#include "common/twamp.h"

// Prints the reflector's line for one reflection sent, on standard error,
// when `verbose`.
void print_metrics_server(char *addr_cl, uint16_t snd_port, uint16_t rcv_port, uint8_t snd_tos, uint8_t fw_tos,
                          const ReflectorUPacket *pack, bool verbose);
