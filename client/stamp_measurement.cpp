#include "client/stamp_measurement.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "client/session_run.h"
#include "client/sessions.h"
#include "client/settings.h"
#include "client/stamp_extensions.h"
#include "client/stamp_packet.h"
#include "client/stamp_session_tlvs.h"
#include "client/stop_signal.h"
#include "common/address.h"
#include "common/error_estimate.h"
#include "common/metrics.h"
#include "common/stamp_auth.h"

namespace {

void build_stamp(SenderUPacket *pack, uint32_t index, uint16_t length, const SessionTarget &) {
    // The time is stamped by the sender right before the send.
    const StampExtensionSettings &ext = settings().stamp_ext;
    if (ext.any_tlv() || ext.ssid != 0 || stamp_sender_key() != nullptr) {
        write_stamp_request(reinterpret_cast<uint8_t *>(pack), length, index, current_error_estimate(), ext);
        return;
    }
    build_stamp_packet(reinterpret_cast<uint8_t *>(pack), length, index, TWAMPTimestamp{0, 0},
                       current_error_estimate());
}

// The figures take the kernel's transmit time of the packet where there is
// one, in place of the clock read that went into it (its T1 field): a delay
// between the read and the send is then in neither the forward delay nor
// the round trip.
PacketDelays read_stamp_reply(const ReflectorUPacket &reply, const TWAMPTimestamp &arrival) {
    if (const auto sent = stamp_kernel_send_time(ntohl(reply.sender_seq_number))) {
        ReflectorUPacket as_sent = reply;
        as_sent.sender_time = *sent;
        return stamp_packet_delays(as_sent, arrival);
    }
    return stamp_packet_delays(reply, arrival);
}

ssize_t send_stamp(int socket, SenderUPacket *pack, std::size_t length, const sockaddr_storage &destination,
                   uint32_t index) {
    TWAMPTimestamp t1;
    const ssize_t result =
        send_stamp_packet(socket, reinterpret_cast<uint8_t *>(pack), length, destination, index, &t1);
    if (result > 0) {
        stamp_packet_sent(index, t1);
    }
    // The session's reports read the send time and the Error Estimate where
    // the unauthenticated packet has them; the authenticated one has left
    // with them at octets 16 and 24.
    if (stamp_sender_key() != nullptr) {
        std::memcpy(&pack->error_estimate,
                    reinterpret_cast<const uint8_t *>(pack) + offsetof(StampAuthSenderPacket, error_estimate),
                    sizeof pack->error_estimate);
    }
    pack->time = t1;
    return result;
}

// Authenticated mode: the reply's HMAC first (RFC 8762 section 4.4), then
// the common layout.
bool open_stamp(ReflectorUPacket *datagram, int *length) {
    const HmacSha256 *key = stamp_sender_key();
    if (key == nullptr) {
        return true;
    }
    std::size_t octets = *length > 0 ? static_cast<std::size_t>(*length) : 0;
    if (!open_stamp_auth_reply(reinterpret_cast<uint8_t *>(datagram), &octets, *key)) {
        return false;
    }
    *length = static_cast<int>(octets);
    return true;
}

constexpr PacketExtensions kStampExtensions = {send_stamp, stamp_take_send_times, open_stamp, stamp_reply_figures,
                                               stamp_session_start};

}  // namespace

const PacketSteps &stamp_format() {
    static constexpr PacketSteps format{build_stamp, read_stamp_reply, true, &kStampExtensions};
    return format;
}

bool run_stamp_measurement(const sockaddr_storage &server, const ClientSettings &s, RunSummary *run,
                           ClientFailure *failure, Reporter &report) {
    char address[kAddressTextLength];
    address_text(server, address);
    run->server_address = address;
    // Every socket is open before the first session, so each session has a
    // port of its own (RFC 8972 section 3: a session is its 4-tuple).
    std::vector<twamp_test_info> sessions;
    for (uint32_t i = 0; i < s.test_sessions_no; ++i) {
        twamp_test_info e;
        if (!open_test_socket(s, static_cast<int>(i) + 1, &e)) {
            continue;
        }
        e.port = s.stamp_port;
        if (s.verbose) {
            fprintf(stderr, "#Session \t%d, Sender port \t%d, Reflector \t%s:%d, STAMP\n",
                    static_cast<int>(sessions.size()), e.testport, address, e.port);
        }
        sessions.push_back(std::move(e));
    }
    if (s.verbose) {
        fprintf(stderr, "Nb of Packets \t%u, Packet length \t%d, DSCP \t%d, TOS \t%d\n", s.test_sessions_msg,
                s.payload_len, s.snd_tos >> 2, s.snd_tos);
    }
    run->sessions_accepted = static_cast<uint32_t>(sessions.size());
    const MeasuredPeer peer{server, address, 0, stamp_format()};
    if (measure_sessions(peer, sessions, s, run, report) != SessionEnd::kCompleted || stop_signal() != 0) {
        fail(failure, FailedStep::kInterrupted);
        return false;
    }
    return true;
}
