/*
 * Moves test packet fields between the authenticated and unauthenticated layouts by member name,
 * so the two may place them differently. The public functions only pick the target type; shared
 * templates do the copying, which keeps both directions to the same list of fields.
 */
#include "common/security/packet_views.h"

namespace {

// The sender fields, which both packet kinds start with, from one layout to
// the other.
template <typename To, typename From>
To with_sender_fields(const From &packet) {
    // The braces give members not assigned below a defined value instead of leftover stack
    // contents.
    To out{};
    out.seq_number = packet.seq_number;
    out.time = packet.time;
    out.error_estimate = packet.error_estimate;
    return out;
}

// The sender fields and the reflector's own.
template <typename To, typename From>
To with_reflector_fields(const From &packet) {
    // Starts from the sender copy, so a field added there reaches reflector packets too.
    To out = with_sender_fields<To>(packet);
    out.receive_time = packet.receive_time;
    out.sender_seq_number = packet.sender_seq_number;
    out.sender_time = packet.sender_time;
    out.sender_error_estimate = packet.sender_error_estimate;
    out.sender_ttl = packet.sender_ttl;
    out.sender_tos = packet.sender_tos;
    return out;
}

}  // namespace

SenderUPacket sender_view(const SenderAPacket &packet) { return with_sender_fields<SenderUPacket>(packet); }

SenderAPacket authenticated_sender(const SenderUPacket &packet) { return with_sender_fields<SenderAPacket>(packet); }

ReflectorUPacket reflector_view(const ReflectorAPacket &packet) {
    return with_reflector_fields<ReflectorUPacket>(packet);
}

ReflectorAPacket authenticated_reflector(const ReflectorUPacket &packet) {
    return with_reflector_fields<ReflectorAPacket>(packet);
}
