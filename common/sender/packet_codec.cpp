/*
 * Builds, seals and stamps outgoing TWAMP and STAMP test packets and opens their replies. A packet
 * takes two calls in a fixed order: build fills packet_ with all but T1, then stamp writes T1 and
 * completes whatever protection covers it, after which packet() is ready to send. read goes the
 * other way: it opens a reply into the plain ReflectorUPacket layout, whichever protocol and mode
 * it came in, and fills the figures from that one view. The format, fixed at construction, selects
 * the path in each call.
 */
#include "common/sender/packet_codec.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "common/metrics.h"
#include "common/security/mode_choice.h"
#include "common/security/packet_auth.h"
#include "common/security/packet_views.h"
#include "common/sender/stamp_delays.h"
#include "common/stamp.h"
#include "common/stamp_auth_packets.h"

namespace {

// RFC 6038 reflect-octets: the reflection carries, at the start of its
// padding, the two octets the sender put at the start of its own (the
// Server octets); in modes 2 and 4 the padding travels in clear.
bool reflected_octets_match(const uint8_t *reflection, std::size_t length, uint32_t workmode, uint16_t expected) {
    const std::size_t at = test_packet_layout(workmode).reflected_at;
    // A reflection that ends before the two octets counts as a mismatch, and the check keeps
    // memcmp inside the datagram.
    if (length < at + sizeof expected) {
        return false;
    }
    return std::memcmp(reflection + at, &expected, sizeof expected) == 0;
}

}  // namespace

// The key is kept only for authenticated STAMP, so a non-null stamp_key_ later means that replies
// must carry an HMAC. In the same way protected_ can be true only for TWAMP.
PacketCodec::PacketCodec(const PacketFormat &format, TestSessionCipher *cipher, const HmacSha256 *stamp_key)
    : format_(format),
      cipher_(cipher),
      stamp_key_(format.protocol == Protocol::kStamp && format.stamp.authenticated ? stamp_key : nullptr),
      protected_(format.protocol == Protocol::kTwamp && test_packets_protected(format.workmode)) {
    // Later copies into packet_ use this length unchecked, so it must not exceed the buffer.
    format_.length = std::min(format_.length, sizeof packet_);
}

bool PacketCodec::build(uint32_t sequence, uint16_t error_estimate) {
    if (format_.protocol == Protocol::kStamp) {
        // Without this test a missing key would look like plain STAMP to the writer, as both pass
        // a null key.
        if (format_.stamp.authenticated && stamp_key_ == nullptr) {
            return false;
        }
        return write_stamp_request(packet_, format_.length, sequence, error_estimate, format_.stamp, stamp_key_);
    }
    return build_twamp(sequence, error_estimate);
}

bool PacketCodec::build_twamp(uint32_t sequence, uint16_t error_estimate) {
    // Zeroed, so the padding and the T1 field hold zeros until something is written there.
    SenderUPacket pack{};
    pack.seq_number = htonl(sequence);
    pack.error_estimate = htons(error_estimate);
    const std::size_t offset = test_packet_layout(format_.workmode).symmetric_offset;
    if (!protected_) {
        // RFC 6038 section 4.1: the server octets follow the header (and the
        // MBZ octets of a symmetrical packet); they are carried as received.
        std::memcpy(pack.padding + offset, &format_.server_octets, sizeof format_.server_octets);
        std::memcpy(packet_, &pack, format_.length);
        return true;
    }
    if (cipher_ == nullptr) {
        return false;
    }
    SenderAPacket sealed = authenticated_sender(pack);
    // Copied after the conversion because the padding starts elsewhere in the authenticated
    // layout. The octets are already in network order.
    std::memcpy(sealed.padding + offset, &format_.server_octets, sizeof format_.server_octets);
    std::memcpy(packet_, &sealed, format_.length);
    // Mode 2 protects block 0 only: T1 (octets 16-23) is written afterwards,
    // in clear (RFC 4656 section 4.1.2). Mode 4 is sealed once T1 is in.
    if ((format_.workmode & kModeEncrypted) != 0) {
        return true;
    }
    return seal_sender_packet(*cipher_, format_.workmode, {packet_, format_.length}) == TestPacketCheck::kOk;
}

// Needs a successful build before each call. In mode 4 a second stamp on the same packet would
// seal octets that are already sealed.
bool PacketCodec::stamp(const TWAMPTimestamp &t1) {
    if (format_.protocol == Protocol::kStamp) {
        return stamp_request_time(packet_, t1, stamp_key_);
    }
    if (!protected_) {
        std::memcpy(packet_ + offsetof(SenderUPacket, time), &t1, sizeof t1);
        return true;
    }
    std::memcpy(packet_ + offsetof(SenderAPacket, time), &t1, sizeof t1);
    // The mode word can carry feature bits as well, so the mode is tested by its bit. In mode 2
    // build has already sealed the packet, and T1 lies outside what the seal covers.
    if ((format_.workmode & kModeEncrypted) == 0) {
        return true;
    }
    // cipher_ is not tested for null here, because build returns false in a protected mode when it
    // is missing.
    return seal_sender_packet(*cipher_, format_.workmode, {packet_, format_.length}) == TestPacketCheck::kOk;
}

ReplyCheck PacketCodec::open_twamp(const uint8_t *octets, std::size_t length, ReflectorUPacket *view) {
    *view = ReflectorUPacket{};
    if (!protected_) {
        if (length < kMinReflection) {
            return ReplyCheck::kShort;
        }
        // A reply shorter than the view leaves the remaining fields zero, and a longer one is cut
        // at the view's size.
        std::memcpy(view, octets, std::min(length, sizeof *view));
        return ReplyCheck::kReflection;
    }
    if (length < kReflectorAHeaderLength) {
        return ReplyCheck::kShort;
    }
    if (cipher_ == nullptr) {
        return ReplyCheck::kUnauthenticated;
    }
    // Opening works on writable octets and the datagram is const, so a copy is opened.
    ReflectorAPacket packet;
    const std::size_t copied = std::min(length, sizeof packet);
    std::memcpy(&packet, octets, copied);
    switch (open_reflector_packet(*cipher_, format_.workmode,
                                  std::span<uint8_t>(reinterpret_cast<uint8_t *>(&packet), copied))) {
    case TestPacketCheck::kOk:
        break;
    case TestPacketCheck::kTooShort:
        return ReplyCheck::kShort;
    default:
        return ReplyCheck::kUnauthenticated;
    }
    *view = reflector_view(packet);
    return ReplyCheck::kReflection;
}

ReplyCheck PacketCodec::open_stamp(const uint8_t *octets, std::size_t length, ReflectorUPacket *view,
                                   ReplyReading *reading) {
    *view = ReflectorUPacket{};
    // A TWAMP-Light reflector's 41-octet reply counts (RFC 8762 section 4.6).
    if (length < kMinReflection) {
        return ReplyCheck::kShort;
    }
    // The reply is copied for the same reason as in open_twamp. length goes to the opening by
    // address, and the steps after it use the value it leaves.
    alignas(8) uint8_t reply[kMaxTestPacket];
    length = std::min(length, sizeof reply);
    std::memcpy(reply, octets, length);
    // Authenticated mode: the reply's HMAC first (RFC 8762 section 4.4),
    // then the unauthenticated layout.
    if (stamp_key_ != nullptr && !open_stamp_auth_reply(reply, &length, *stamp_key_)) {
        return ReplyCheck::kUnauthenticated;
    }
    std::memcpy(view, reply, length);
    StampReflectorPacket base = {};
    std::memcpy(&base, reply, std::min(length, sizeof base));
    reading->ssid = ntohs(base.ssid);
    // When no TLVs were asked for, reading->tlvs keeps its defaults.
    if (format_.stamp.any_tlv()) {
        reading->tlvs = read_stamp_reply_tlvs(reply, length, kStampBaseLength, stamp_key_, &tlv_walk_);
    }
    return ReplyCheck::kReflection;
}

ReplyReading PacketCodec::read(const uint8_t *octets, std::size_t length, const ReplyArrival &arrival,
                               const TransmitTimes *times) {
    ReplyReading reading;
    ReflectorUPacket view;
    const bool stamp = format_.protocol == Protocol::kStamp;
    reading.check = stamp ? open_stamp(octets, length, &view, &reading) : open_twamp(octets, length, &view);
    // A reply that fails the check returns with its other fields at their defaults, so callers
    // must look at check first.
    if (reading.check != ReplyCheck::kReflection) {
        return reading;
    }
    reading.sender_sequence = ntohl(view.sender_seq_number);
    ReflectionFigures &figures = reading.figures;
    figures.reflector_number = ntohl(view.seq_number);
    figures.sender_time = view.sender_time;
    figures.receive_time = view.receive_time;
    figures.send_time = view.time;
    figures.forward_ttl = view.sender_ttl;
    figures.forward_tos = stamp ? 0 : view.sender_tos;
    figures.backward_ttl = arrival.ttl;
    figures.backward_tos = arrival.tos;
    figures.reflector_estimate = view.error_estimate;
    // The comparison reads the datagram as received, not the view, because the offset belongs to
    // the mode's own wire layout.
    if (!stamp && (format_.workmode & kModeReflectOctets) != 0) {
        figures.reflected_octets_differ =
            !reflected_octets_match(octets, length, format_.workmode, format_.server_octets);
    }
    // T1 as the kernel sent the packet, where it says.
    ReflectorUPacket as_sent = view;
    if (times != nullptr) {
        if (const auto kernel = times->kernel_time(reading.sender_sequence, view.sender_time)) {
            as_sent.sender_time = *kernel;
            reading.kernel_send_time = true;
        }
    }
    figures.delays = stamp ? stamp_packet_delays(as_sent, arrival.time) : packet_delays(&arrival.time, &as_sent);
    return reading;
}
