#include "server/reflector.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/address.h"
#include "common/error_estimate.h"
#include "common/metrics.h"
#include "common/socket_options.h"
#include "common/timestamp.h"
#include "common/tos.h"
#include "server/forward_loss.h"
#include "server/protected_reflection.h"
#include "server/reply_control.h"
#include "server/report.h"
#include "server/server_state.h"  // usec and timeval conversions
#include "server/settings.h"
#include "server/slot.h"
#include "server/slot_security.h"
#include "common/security/mode_choice.h"
#include "common/security/security_failure.h"

namespace {

// The buffers of one drain, reused by every readiness of the thread.
thread_local TestReceiveBatch g_batch(kDrainBound);

// The failed receive has no source: its report shows the zero address.
void report_failed_receive() {
    const int saved = errno;
    sockaddr_storage zero = {};
    zero.ss_family = static_cast<sa_family_t>(socket_family());
    char text[kAddressTextLength];
    address_text(zero, text);
    errno = saved;
    report_peer_error(text, "Failed to receive TWAMP-Test packet");
}

// RFC 3168 section 5: the first packet's ECN field, when there is one, joins
// the session's DSCP on every later reflection.
void adopt_first_packet_ecn(const active_session &session, uint8_t fw_tos) {
    const uint8_t ecn = reflected_ecn(fw_tos);
    if (ecn != 0) {
        set_socket_tos(session.socket, static_cast<uint8_t>(session_tos(session.req.TypePDescriptor) + ecn));
    }
}

// Count and print: the session keeps the new counters; the lines come after
// the send so that printing never delays a reflection.
void count_and_print(client_info *client, active_session &session, const Reflection &reflection, int sent,
                     uint8_t fw_tos) {
    if (sent <= 0 || verbose) {
        const int saved = errno;
        char str_client[kAddressTextLength];
        client_address_text(*client, str_client);
        errno = saved;
        if (sent <= 0) {
            report_peer_error(str_client, "Failed to send TWAMP-Test packet");
        }
        print_metrics_server(str_client, ntohs(session.req.SenderPort), ntohs(session.req.ReceiverPort),
                             session_tos(session.req.TypePDescriptor), fw_tos, &reflection.packet);
    }
    if (session.fw_msg % 10 == 0 && verbose) {
        printf("FW Lost packets: %u/%u, FW Loss Ratio: %3.2f%%\n", session.fw_lst_msg, session.fw_msg,
               loss_ratio(session.fw_lst_msg, session.fw_msg));
    }
}

// One datagram of the batch through classify, make, stamp and send, count
// and print. Returns its result as receive_test_message does.
// Modes 2 and 4: the sender packet's plaintext, or false when it is to be
// dropped unanswered (RFC 4656 section 4.2), counted for the session.
bool open_protected(SessionSecurity *security, uint32_t mode, int i, SenderUPacket *view) {
    if (security != nullptr &&
        open_sender_view(security->cipher, mode, &g_batch.packet(i), static_cast<std::size_t>(g_batch.length(i)),
                         view)) {
        return true;
    }
    if (security != nullptr) {
        security->rejected += 1;
    }
    if (verbose) {
        char str_server[kAddressTextLength];
        address_text(g_batch.source(i), str_server);
        report_peer_line(str_server, failure_text(SecurityFailure::kBadTestHmac));
    }
    return false;
}

int reflect_datagram(client_info *client, active_session &session, int i, uint64_t now_usec,
                     uint16_t error_estimate, SessionSecurity *security) {
    const int received = g_batch.length(i);
    const sockaddr_storage &source = g_batch.source(i);
    switch (classify_datagram(received, source, client->peer)) {
    case DatagramClass::kStranger:
        if (verbose) {
            char str_server[kAddressTextLength];
            address_text(source, str_server);
            fprintf(stderr, "[%s] Test packet not from the control peer dropped\n", str_server);
        }
        return 0;
    case DatagramClass::kFailed:
        report_failed_receive();
        return received;
    case DatagramClass::kShort: {
        char str_server[kAddressTextLength];
        address_text(source, str_server);
        report_peer_error(str_server, "Short TWAMP-Test packet");
        return received;
    }
    case DatagramClass::kReflect:
        break;
    }
    const uint32_t mode = static_cast<uint32_t>(client->mode);
    const bool protect = test_packets_protected(mode);
    SenderUPacket opened;
    if (protect && !open_protected(security, mode, i, &opened)) {
        return 0;
    }
    const SenderUPacket &sender = protect ? opened : g_batch.packet(i);
    const TtlTos arrived = get_ttl_tos(&g_batch.receipt(i));
    // Each datagram's own T2: the kernel's receive time (or the clock's
    // reading right after the batch arrived).
    Reflection reflection = make_reflection(sender, static_cast<std::size_t>(received), arrived,
                                            g_batch.receipt(i).receive_time, error_estimate,
                                            counters_of(session), static_cast<uint32_t>(client->mode));
    if (reflection.first_packet) {
        adopt_first_packet_ecn(session, arrived.tos);
    }
    sockaddr_storage destination = source;
    set_address_port(&destination, session.req.SenderPort);
    // From the address the packet was sent to: the socket is bound to the
    // wildcard, and a client matching by source would count another as lost.
    ReplyControl source_control;
    build_reply_source(get_arrival_address(g_batch.receipt(i).message), destination, &source_control);
    const int sent = protect ? seal_stamp_and_send(session.socket, security->cipher, mode, &reflection, destination,
                                                   source_control)
                             : stamp_and_send(session.socket, &reflection, destination, source_control);
    store_counters(&session, reflection.counters);
    session.last_packet_time = timeval_of(now_usec);
    count_and_print(client, session, reflection, sent, arrived.tos);
    return sent;
}

}  // namespace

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

ReflectorCounters counters_of(const active_session &session) {
    return {session.seq_nb, session.snd_nb, session.fw_msg, session.fw_lst_msg};
}

void store_counters(active_session *session, const ReflectorCounters &counters) {
    session->seq_nb = counters.seq_nb;
    session->snd_nb = counters.snd_nb;
    session->fw_msg = counters.fw_msg;
    session->fw_lst_msg = counters.fw_lst_msg;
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

int receive_test_message(client_info *client, int session_index, uint64_t now_usec, SessionSecurity *security) {
    active_session &session = client->sessions[session_index];
    const int received = g_batch.receive(session.socket);
    if (received < 0) {
        report_failed_receive();
        return received;
    }
    // Read once per batch: the estimate changes at most once a second.
    const uint16_t error_estimate = current_error_estimate();
    int result = 0;
    for (int i = 0; i < received; i++) {
        result = reflect_datagram(client, session, i, now_usec, error_estimate, security);
    }
    return result;
}
