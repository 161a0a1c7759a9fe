// The prober's test packets, TWAMP-Test (RFC 5357 section 4.1.2; modes 2 and
// 4 in the authenticated layout of RFC 4656 section 4.1.2) and STAMP (RFC
// 8762 section 4.2.1, longer ones padded with an RFC 8972 Extra Padding
// TLV): building and sending one, and reading a reflection into the
// unauthenticated layout and the figures the measurement engine takes.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common/measure/packet_outcome.h"
#include "common/security/test_session_keys.h"
#include "common/sender/packet_format.h"
#include "common/twamp.h"

// Builds packet `seq`, reads T1 as the last step before the send (in mode 4
// before the sealing that encrypts it), seals it in modes 2 and 4 (`cipher`
// needed) and sends it to `to`. Returns what sendto returned (-1 when
// sealing failed); *sent holds T1 and the Error Estimate it carried.
ssize_t send_test_packet(int socket, const PacketFormat &format, TestSessionCipher *cipher, uint32_t seq,
                         const sockaddr_storage &to, SentPacket *sent);

enum class ReadResult { kOk, kShort, kUnauthenticated };

// The `length` received octets as a reflection in the unauthenticated
// layout (opened and checked in modes 2 and 4).
ReadResult read_reflection(const PacketFormat &format, TestSessionCipher *cipher, const void *octets, int length,
                           ReflectorUPacket *view);

// The figures of a reflection that arrived at `t4` (network order) with
// the TTL and TOS `backward_ttl` and `backward_tos`. A STAMP reflector that stamps in PTP format (Z
// set in its Error Estimate) gives no one-way delays: its time scale is
// not ours.
ReflectionFigures reflection_figures(const PacketFormat &format, const ReflectorUPacket &reflection,
                                     const TWAMPTimestamp &t4, uint8_t backward_ttl, uint8_t backward_tos);
