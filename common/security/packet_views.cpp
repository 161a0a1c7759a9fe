#include "common/security/packet_views.h"

#include "common/packet_fields.h"

namespace {

// The sender fields, which both packet kinds start with, from one layout to
// the other.
template <typename To, typename From>
To with_sender_fields(const From &packet) {
    To out{};
    copy_header_fields(packet, &out);
    return out;
}

// The sender fields and the reflector's own (the TOS of DSCP-ECN mode too).
template <typename To, typename From>
To with_reflector_fields(const From &packet) {
    To out = with_sender_fields<To>(packet);
    copy_reflected_fields(packet, &out);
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
