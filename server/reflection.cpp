#include "server/reflection.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/address.h"
#include "common/security/mode_choice.h"
#include "common/security/packet_auth.h"
#include "common/timestamp.h"
#include "server/forward_loss.h"

DatagramClass classify_datagram(int received, const sockaddr_storage &source, const sockaddr_storage &peer) {
    // Only the control peer is answered (RFC 4656 section 6.2): otherwise any
    // host could aim the reflector's traffic anywhere. An empty datagram names
    // its sender too, so a stranger's is dropped like any other.
    if (received >= 0 && source.ss_family != AF_UNSPEC && !same_host(source, peer)) {
        return DatagramClass::kStranger;
    }
    if (received <= 0) {
        return DatagramClass::kFailed;
    }
    if (received < static_cast<int>(kSenderHeaderLength)) {
        return DatagramClass::kShort;
    }
    return DatagramClass::kReflect;
}

bool count_forward_packet(ReflectorCounters *counters, uint32_t sender_seq) {
    return count_forward_sequence(
        {&counters->snd_nb, &counters->fw_msg, &counters->fw_lst_msg, &counters->duplicates, &counters->seen},
        sender_seq);
}

OctetsToReflect octets_to_reflect(const void *datagram, std::size_t received, uint32_t mode, std::size_t length) {
    OctetsToReflect octets;
    if (length == 0) {
        return octets;
    }
    const TestPacketLayout layout = test_packet_layout(mode);
    const std::size_t start = layout.sender_header + layout.symmetric_offset;
    octets.from = static_cast<const uint8_t *>(datagram) + start;
    octets.received = received > start ? std::min(received - start, length) : 0;
    octets.length = length;
    return octets;
}

void place_reflected_octets(const OctetsToReflect &octets, uint8_t *reflection, std::size_t at,
                            std::size_t *length) {
    if (octets.length == 0) {
        return;
    }
    // RFC 6038 section 5.2.1: the reflected field is whole even when the
    // sender's packet was too short to equalise the lengths; what the sender
    // did not send of it stays zero.
    const std::size_t room = kMaxTestPacket > at ? kMaxTestPacket - at : 0;
    std::memcpy(reflection + at, octets.from, std::min(octets.received, room));
    *length = std::min(std::max(*length, at + octets.length), kMaxTestPacket);
}

Reflection make_reflection(const SenderUPacket &packet, std::size_t length, TtlTos arrived,
                           const TWAMPTimestamp &receive_time, uint16_t error_estimate,
                           const ReflectorCounters &before, uint32_t mode, const OctetsToReflect &reflect) {
    Reflection r;
    make_reflection_into(&r, packet, length, arrived, receive_time, error_estimate, before, mode, reflect);
    return r;
}

void make_reflection_into(Reflection *into, const SenderUPacket &packet, std::size_t length, TtlTos arrived,
                          const TWAMPTimestamp &receive_time, uint16_t error_estimate,
                          const ReflectorCounters &before, uint32_t mode, const OctetsToReflect &reflect) {
    Reflection &r = *into;
    // The header's fields and whatever the last reflection placed after them.
    std::memset(&r.packet, 0, std::max(r.length, offsetof(ReflectorUPacket, padding)));
    r.counters = before;
    ReflectorUPacket &out = r.packet;
    out.seq_number = htonl(r.counters.seq_nb);
    r.counters.seq_nb += 1;
    out.error_estimate = htons(error_estimate);
    out.receive_time = receive_time;
    // The sender's header comes back, and in reflect-octets mode the octets
    // it asked for; nothing else of its packet.
    out.sender_seq_number = packet.seq_number;
    out.sender_time = packet.time;
    out.sender_error_estimate = packet.error_estimate;
    out.sender_ttl = arrived.ttl;
    if ((mode & kModeDSCPECN) != 0) {
        out.sender_tos = arrived.tos;
    }
    r.first_packet = count_forward_packet(&r.counters, ntohl(packet.seq_number));
    r.length = length > 40 ? std::min(length, kMaxTestPacket) : kMinReflection;
    r.reflect = reflect;
    if (!test_packets_protected(mode)) {
        place_reflected_octets(reflect, reinterpret_cast<uint8_t *>(&r.packet), test_packet_layout(mode).reflected_at,
                               &r.length);
    }
}

int stamp_and_send(int socket, Reflection *reflection, const sockaddr_storage &destination,
                   const ReplyControl &source) {
    // T3 is the last field filled, right before this reflection's own send.
    reflection->packet.time = get_timestamp();
    return static_cast<int>(send_reply(socket, &reflection->packet, reflection->length, destination, source));
}
