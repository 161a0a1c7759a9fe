/*
 * Converts between the unauthenticated packet layout the sender works with and the protected
 * layout on the wire. On the way out the fields are copied, sealed with the session's cipher and
 * sent; on the way in a copy of the datagram is opened and its fields are handed back. The
 * caller's buffers are not sealed or opened in place.
 */
#include "client/protected_sender.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "common/address.h"
#include "common/security/packet_views.h"
#include "common/timestamp.h"

ssize_t send_protected_packet(int socket, TestSessionCipher &cipher, uint32_t workmode, SenderUPacket *pack,
                              uint16_t serveroct, std::size_t symmetric_offset, std::size_t length,
                              const sockaddr_storage &destination) {
    const bool encrypted = (workmode & kModeEncrypted) != 0;
    if (encrypted) {
        pack->time = get_timestamp();  // T1, then the sealing that encrypts it
    }
    SenderAPacket packet = authenticated_sender(*pack);
    std::memcpy(packet.padding + symmetric_offset, &serveroct, sizeof serveroct);
    // Caps the span and the send at the local packet.
    length = std::min(length, sizeof packet);
    if (seal_sender_packet(cipher, workmode, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&packet), length)) !=
        TestPacketCheck::kOk) {
        return -1;
    }
    if (!encrypted) {
        // Stored twice: pack keeps T1 for the caller's output, packet carries it out.
        pack->time = get_timestamp();  // T1: the last field filled, right before the send
        packet.time = pack->time;
    }
    return sendto(socket, &packet, length, 0, reinterpret_cast<const sockaddr *>(&destination),
                  address_length(destination.ss_family));
}

TestPacketCheck open_reflection(TestSessionCipher &cipher, uint32_t workmode, const void *octets, int length,
                                ReflectorUPacket *view) {
    ReflectorAPacket packet;
    // A negative length counts as 0, and a long datagram is cut to the packet size.
    const std::size_t size = std::min(static_cast<std::size_t>(std::max(length, 0)), sizeof packet);
    std::memcpy(&packet, octets, size);
    const TestPacketCheck check =
        open_reflector_packet(cipher, workmode, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&packet), size));
    // On any other result the view is left untouched.
    if (check == TestPacketCheck::kOk) {
        *view = reflector_view(packet);
    }
    return check;
}
