#include "common/security/packet_views.h"

SenderUPacket sender_view(const SenderAPacket &packet) {
    SenderUPacket view{};
    view.seq_number = packet.seq_number;
    view.time = packet.time;
    view.error_estimate = packet.error_estimate;
    return view;
}

SenderAPacket authenticated_sender(const SenderUPacket &packet) {
    SenderAPacket out{};
    out.seq_number = packet.seq_number;
    out.time = packet.time;
    out.error_estimate = packet.error_estimate;
    return out;
}

ReflectorUPacket reflector_view(const ReflectorAPacket &packet) {
    ReflectorUPacket view{};
    view.seq_number = packet.seq_number;
    view.time = packet.time;
    view.error_estimate = packet.error_estimate;
    view.receive_time = packet.receive_time;
    view.sender_seq_number = packet.sender_seq_number;
    view.sender_time = packet.sender_time;
    view.sender_error_estimate = packet.sender_error_estimate;
    view.sender_ttl = packet.sender_ttl;
    view.sender_tos = packet.sender_tos;
    return view;
}

ReflectorAPacket authenticated_reflector(const ReflectorUPacket &packet) {
    ReflectorAPacket out{};
    out.seq_number = packet.seq_number;
    out.time = packet.time;
    out.error_estimate = packet.error_estimate;
    out.receive_time = packet.receive_time;
    out.sender_seq_number = packet.sender_seq_number;
    out.sender_time = packet.sender_time;
    out.sender_error_estimate = packet.sender_error_estimate;
    out.sender_ttl = packet.sender_ttl;
    out.sender_tos = packet.sender_tos;
    return out;
}
