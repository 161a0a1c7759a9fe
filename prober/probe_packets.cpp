/*
 * Puts one test packet on the wire and turns one reflection back into figures, for STAMP and for
 * plain and protected TWAMP packets. On the way out, T1 and the Error Estimate are also stored for
 * the caller as the packet carries them. On the way back, read_reflection comes first and brings
 * both layouts into the unauthenticated one; its view is fit for reflection_figures only after
 * kOk. Protected packets need the session's cipher in both directions.
 */
#include "prober/probe_packets.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "common/address.h"
#include "common/error_estimate.h"
#include "common/metrics.h"
#include "common/security/mode_choice.h"
#include "common/security/packet_auth.h"
#include "common/security/packet_views.h"
#include "common/stamp.h"
#include "common/stamp_length.h"
#include "common/timestamp.h"

namespace {

// STAMP takes the plain path whatever its workmode says. Sending and reading both ask here, so
// they agree on the layout.
bool protected_packets(const PacketFormat &format) {
    return format.protocol == Protocol::kTwamp && test_packets_protected(format.workmode);
}

// later - earlier of two PTP truncated timestamps (seconds and nanoseconds), in microseconds.
int64_t ptp_difference_usec(const TWAMPTimestamp &later, const TWAMPTimestamp &earlier) {
    // The unsigned subtraction wraps and the cast restores the sign, so a rollover of the 32-bit
    // seconds between the two does no harm: 1 - 4294967295 gives 2.
    const int64_t seconds = static_cast<int32_t>(ntohl(later.integer) - ntohl(earlier.integer));
    // May be negative, which the sum absorbs: 10 s 200000000 ns less 9 s 900000000 ns is 1 s -
    // 700000000 ns, so 300000 microseconds.
    const int64_t nsec = static_cast<int64_t>(ntohl(later.fractional)) - static_cast<int64_t>(ntohl(earlier.fractional));
    return (seconds * static_cast<int64_t>(kNsecPerSec) + nsec) / 1000;
}

}  // namespace

ssize_t send_test_packet(int socket, const PacketFormat &format, TestSessionCipher *cipher, uint32_t seq,
                         const sockaddr_storage &to, SentPacket *sent) {
    const auto *destination = reinterpret_cast<const sockaddr *>(&to);
    const socklen_t destination_length = address_length(to.ss_family);
    // Read once, so that the packet and the record in *sent carry the same estimate.
    const uint16_t estimate = current_error_estimate();
    sent->error_estimate = htons(estimate);
    if (format.protocol == Protocol::kStamp) {
        uint8_t packet[kStampMaxPacket];
        StampSenderPacket base = {};
        base.seq_number = htonl(seq);
        base.error_estimate = htons(estimate);
        // The padding is written before T1 is read, so the time it takes does not count into the
        // round trip.
        write_extra_padding(packet, format.length);
        base.time = get_timestamp();  // T1: the last field filled, right before the send
        std::memcpy(packet, &base, sizeof base);
        sent->send_time = base.time;
        return sendto(socket, packet, format.length, 0, destination, destination_length);
    }
    SenderUPacket pack;
    std::memset(&pack, 0, sizeof pack);
    pack.seq_number = htonl(seq);
    pack.error_estimate = htons(estimate);
    const TestPacketLayout layout = test_packet_layout(format.workmode);
    if (!protected_packets(format)) {
        std::memcpy(pack.padding + layout.symmetric_offset, &format.server_octets, sizeof format.server_octets);
        pack.time = get_timestamp();  // T1, right before the send
        sent->send_time = pack.time;
        return sendto(socket, &pack, format.length, 0, destination, destination_length);
    }
    // Without keys nothing is sent: the caller gets -1, as from a failed sendto, and
    // sent->send_time stays as it was.
    if (cipher == nullptr) {
        return -1;
    }
    // Mode 4 encrypts the timestamp, so T1 comes before the sealing; mode 2
    // leaves octets 16-31 in clear, so T1 is written after it (RFC 4656
    // section 4.1.2).
    const bool encrypted = (format.workmode & kModeEncrypted) != 0;
    if (encrypted) {
        pack.time = get_timestamp();
    }
    // Built from pack, so in mode 4 T1 must already be there; in mode 2 the time field is still
    // zero at the sealing.
    SenderAPacket packet = authenticated_sender(pack);
    std::memcpy(packet.padding + layout.symmetric_offset, &format.server_octets, sizeof format.server_octets);
    const std::size_t length = std::min(format.length, sizeof packet);
    if (seal_sender_packet(*cipher, format.workmode,
                           std::span<uint8_t>(reinterpret_cast<uint8_t *>(&packet), length)) != TestPacketCheck::kOk) {
        return -1;
    }
    if (!encrypted) {
        pack.time = get_timestamp();
        // Both copies take the same reading: this one travels, the one in pack becomes
        // sent->send_time.
        packet.time = pack.time;
    }
    sent->send_time = pack.time;
    return sendto(socket, &packet, length, 0, destination, destination_length);
}

ReadResult read_reflection(const PacketFormat &format, TestSessionCipher *cipher, const void *octets, int length,
                           ReflectorUPacket *view) {
    // A negative length, such as a failed receive's -1, becomes 0 and ends as kShort instead of
    // turning into a huge size.
    const std::size_t size = static_cast<std::size_t>(std::max(length, 0));
    if (!protected_packets(format)) {
        if (size < kMinReflection) {
            return ReadResult::kShort;
        }
        // Zeroed first, so that fields beyond the end of a short but acceptable reflection read as
        // 0; octets beyond the view are dropped.
        std::memset(view, 0, sizeof *view);
        std::memcpy(view, octets, std::min(size, sizeof *view));
        return ReadResult::kOk;
    }
    if (size < kReflectorAHeaderLength) {
        return ReadResult::kShort;
    }
    if (cipher == nullptr) {
        return ReadResult::kUnauthenticated;
    }
    // Opened in a copy, since the opening takes a writable span and the caller's octets are const.
    // *view is written only once the check has passed.
    ReflectorAPacket packet;
    const std::size_t copied = std::min(size, sizeof packet);
    std::memcpy(&packet, octets, copied);
    if (open_reflector_packet(*cipher, format.workmode,
                              std::span<uint8_t>(reinterpret_cast<uint8_t *>(&packet), copied)) != TestPacketCheck::kOk) {
        return ReadResult::kUnauthenticated;
    }
    *view = reflector_view(packet);
    return ReadResult::kOk;
}

ReflectionFigures reflection_figures(const PacketFormat &format, const ReflectorUPacket &reflection,
                                     const TWAMPTimestamp &t4, uint8_t backward_ttl, uint8_t backward_tos) {
    ReflectionFigures figures;
    figures.reflector_number = ntohl(reflection.seq_number);
    figures.sender_time = reflection.sender_time;
    figures.receive_time = reflection.receive_time;
    figures.send_time = reflection.time;
    // Computed for both protocols; the PTP case below then replaces the holding time and the
    // one-way delays and leaves the other figures.
    figures.delays = packet_delays(&t4, &reflection);
    figures.forward_ttl = reflection.sender_ttl;
    figures.backward_ttl = backward_ttl;
    figures.backward_tos = backward_tos;
    // Stays in network order, unlike reflector_number.
    figures.reflector_estimate = reflection.error_estimate;
    if (format.protocol == Protocol::kTwamp) {
        figures.forward_tos = reflection.sender_tos;
    } else if ((ntohs(reflection.error_estimate) & kErrorEstimatePtp) != 0) {
        // T2 and T3 in PTP format (RFC 8762 section 4.2.1): the holding time
        // is a difference within the reflector's clock; the one-way delays
        // would need the TAI-UTC offset.
        figures.delays.intd_usec = ptp_difference_usec(reflection.time, reflection.receive_time);
        figures.delays.one_way_known = false;
        figures.delays.fwd_usec = 0;
        figures.delays.swd_usec = 0;
    }
    return figures;
}
