// The fields of a mode-2 or mode-4 test packet (RFC 4656 section 4.1.2, RFC
// 5357 section 4.2.1) moved to and from the unauthenticated layout, which the
// programs build, count and print with in every mode. Only the named fields
// move; the HMAC, the MBZ octets and the padding do not. Pure functions on
// plaintext.
#pragma once

#include "common/security/packet_auth.h"
#include "common/twamp.h"

SenderUPacket sender_view(const SenderAPacket &packet);
SenderAPacket authenticated_sender(const SenderUPacket &packet);
ReflectorUPacket reflector_view(const ReflectorAPacket &packet);
ReflectorAPacket authenticated_reflector(const ReflectorUPacket &packet);
