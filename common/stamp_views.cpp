#include "common/stamp_views.h"

#include "common/packet_fields.h"

namespace {

// The fields every sender packet starts with, in either layout.
template <typename Sender>
Sender sender_base(uint32_t seq_number, uint16_t error_estimate, uint16_t ssid) {
    Sender out{};
    out.seq_number = seq_number;
    out.error_estimate = error_estimate;
    out.ssid = ssid;
    return out;
}

// The fields a reflector copies from the request (RFC 8762 section 4.3.1).
template <typename Reply, typename Request>
Reply reply_base(const Request &request, const StampReflectorFields &own) {
    Reply out{};
    out.seq_number = own.seq_number;
    out.error_estimate = own.error_estimate;
    out.ssid = request.ssid;
    out.receive_time = own.receive_time;
    out.sender_seq_number = request.seq_number;
    out.sender_time = request.time;
    out.sender_error_estimate = request.error_estimate;
    out.sender_ttl = own.ttl;
    return out;
}

// Every named field of a reply from one layout to the other (the SSID of
// RFC 8972 section 3 too).
template <typename To, typename From>
To reply_fields(const From &reply) {
    To out{};
    copy_header_fields(reply, &out);
    copy_reflected_fields(reply, &out);
    out.ssid = reply.ssid;
    return out;
}

}  // namespace

StampSenderPacket stamp_sender_base(uint32_t seq_number, uint16_t error_estimate, uint16_t ssid) {
    return sender_base<StampSenderPacket>(seq_number, error_estimate, ssid);
}

StampAuthSenderPacket stamp_auth_sender_base(uint32_t seq_number, uint16_t error_estimate, uint16_t ssid) {
    return sender_base<StampAuthSenderPacket>(seq_number, error_estimate, ssid);
}

StampReflectorPacket stamp_reply_base(const StampSenderPacket &request, const StampReflectorFields &own) {
    return reply_base<StampReflectorPacket>(request, own);
}

StampAuthReflectorPacket stamp_reply_base(const StampAuthSenderPacket &request, const StampReflectorFields &own) {
    return reply_base<StampAuthReflectorPacket>(request, own);
}

StampReflectorPacket stamp_reply_view(const StampAuthReflectorPacket &reply) {
    return reply_fields<StampReflectorPacket>(reply);
}
