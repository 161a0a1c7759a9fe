#include "server/reflection.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "common/address.h"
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
    return count_forward_sequence({&counters->snd_nb, &counters->fw_msg, &counters->fw_lst_msg}, sender_seq);
}

Reflection make_reflection(const SenderUPacket &packet, std::size_t length, TtlTos arrived,
                           const TWAMPTimestamp &receive_time, uint16_t error_estimate,
                           const ReflectorCounters &before, uint32_t mode) {
    Reflection r;
    r.counters = before;
    ReflectorUPacket &out = r.packet;
    out.seq_number = htonl(r.counters.seq_nb);
    r.counters.seq_nb += 1;
    out.error_estimate = htons(error_estimate);
    out.receive_time = receive_time;
    // Only the sender's header comes back: in reflect-octets mode neither is
    // anything else of its packet copied.
    out.sender_seq_number = packet.seq_number;
    out.sender_time = packet.time;
    out.sender_error_estimate = packet.error_estimate;
    out.sender_ttl = arrived.ttl;
    if ((mode & kModeDSCPECN) != 0) {
        out.sender_tos = arrived.tos;
    }
    r.first_packet = count_forward_packet(&r.counters, ntohl(packet.seq_number));
    r.length = length > 40 ? std::min(length, kMaxTestPacket) : kMinReflection;
    return r;
}

int stamp_and_send(int socket, Reflection *reflection, const sockaddr_storage &destination,
                   const ReplyControl &source) {
    // T3 is the last field filled, right before this reflection's own send.
    reflection->packet.time = get_timestamp();
    return static_cast<int>(send_reply(socket, &reflection->packet, reflection->length, destination, source));
}
