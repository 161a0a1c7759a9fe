/*
 * Converts between the protected packet formats and the unauthenticated layout in which
 * reflections are built. An arriving packet is copied, opened and reduced to its plaintext fields;
 * a finished reflection is rewritten, stamped and sealed. The batched path seals each record and
 * sends them together later, while the single path seals and sends in one call.
 */
#include "server/protected_reflection.h"

#include <algorithm>
#include <span>

#include "common/address.h"
#include "common/security/packet_auth.h"
#include "common/security/packet_views.h"
#include "common/timestamp.h"

bool open_sender_view(TestSessionCipher &cipher, uint32_t mode, SenderUPacket *octets, std::size_t length,
                      SenderUPacket *view) {
    static_assert(sizeof(SenderUPacket) == sizeof(SenderAPacket));
    SenderAPacket packet;
    // Opening works on this copy, so the datagram itself stays as received; reflect_datagram takes
    // the octets to reflect from it afterwards.
    std::copy_n(reinterpret_cast<const uint8_t *>(octets), std::min(length, sizeof packet),
                reinterpret_cast<uint8_t *>(&packet));
    const std::span<uint8_t> received(reinterpret_cast<uint8_t *>(&packet), std::min(length, sizeof packet));
    if (open_sender_packet(cipher, mode, received) != TestPacketCheck::kOk) {
        return false;
    }
    *view = sender_view(packet);
    return true;
}

bool seal_and_stamp(TestSessionCipher &cipher, uint32_t mode, Reflection *reflection, ReflectorAPacket *packet) {
    // The length is raised before the octets are placed, which may extend it further: 60 becomes
    // 112, and 30 octets to reflect then make it 142.
    reflection->length = std::max(reflection->length, kReflectorAHeaderLength);
    *packet = authenticated_reflector(reflection->packet);
    // The reflected octets travel in the clear padding (RFC 6038, RFC 5357
    // section 4.2.1), after the 112-octet header.
    place_reflected_octets(reflection->reflect, reinterpret_cast<uint8_t *>(packet), kReflectorAHeaderLength,
                           &reflection->length);
    const bool encrypted = (mode & kModeEncrypted) != 0;
    if (encrypted) {
        // T3 has to be in the packet before sealing encrypts it; the copy in the reflection is
        // what the metric line prints.
        reflection->packet.time = get_timestamp();
        packet->time = reflection->packet.time;
    }
    const std::span<uint8_t> octets(reinterpret_cast<uint8_t *>(packet), reflection->length);
    if (seal_reflector_packet(cipher, mode, octets) != TestPacketCheck::kOk) {
        return false;
    }
    if (!encrypted) {
        // Mode 2: octets 16-31 are neither encrypted nor authenticated.
        reflection->packet.time = get_timestamp();
        packet->time = reflection->packet.time;
    }
    return true;
}

int seal_stamp_and_send(int socket, TestSessionCipher &cipher, uint32_t mode, Reflection *reflection,
                        const sockaddr_storage &destination, const ReplyControl &source) {
    ReflectorAPacket packet;
    // Nothing is sent on failure, though reflect_datagram has already stored the advanced
    // counters, so the sequence number stays used.
    if (!seal_and_stamp(cipher, mode, reflection, &packet)) {
        return -1;
    }
    return static_cast<int>(send_reply(socket, &packet, reflection->length, destination, source));
}
