// One STAMP session's extensions as the client sees them: the kernel's
// transmit time of each packet (in place of the clock read for the
// figures), and what each matched reply's TLVs said. Sessions are measured
// one after another: one state, reset at each session's start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "client/stamp_figures.h"
#include "common/twamp.h"

// A new session on `socket`: asks it for the kernel's transmit times.
void stamp_session_start(int socket);

// Packet `index` left with the clock read `t1` in it.
void stamp_packet_sent(uint32_t index, TWAMPTimestamp t1);

// Takes the transmit times waiting on the session socket's error queue.
void stamp_take_send_times();

// The kernel's transmit time of packet `index`, once its reply came: read
// from the error queue; none when the kernel gave none (or one that does not
// lie after the clock read).
std::optional<TWAMPTimestamp> stamp_kernel_send_time(uint32_t index);

// The matched reply of packet `index` (unauthenticated layout, `length`
// octets): its TLVs read, its SSID checked, and whether its figures take the
// kernel's transmit time.
StampPacketFigures stamp_reply_figures(uint32_t index, const uint8_t *reply, std::size_t length);
