// Sending one test packet: built by the session's codec, T1 read as the last
// step before the send (then sealed where T1 is covered), the send recorded
// for its kernel transmit time.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

#include "common/measure/packet_outcome.h"
#include "common/sender/packet_codec.h"
#include "common/sender/transmit_times.h"

// Builds packet `sequence` with the clock's Error Estimate, stamps it with
// T1 and sends it on `socket` to `to`. Returns what sendto returned (-1 with
// errno EINVAL when building or sealing failed); *sent holds T1 and the Error
// Estimate the packet carried; a packet sent is recorded in *times.
ssize_t send_test_packet(int socket, PacketCodec &codec, uint32_t sequence, const sockaddr_storage &to,
                         TransmitTimes *times, SentPacket *sent);

// Called between the clock read and the send: does nothing. A test build
// links its own definition to put a pause there, as a scheduler might.
void before_test_packet_send(uint32_t sequence);
