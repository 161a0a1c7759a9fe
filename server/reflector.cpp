#include "server/reflector.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/address.h"
#include "common/error_estimate.h"
#include "common/loss_ratio.h"
#include "common/reflector_metrics.h"
#include "common/socket_options.h"
#include "common/timestamp.h"
#include "common/tos.h"
#include "server/protected_reflection.h"
#include "server/reflection.h"
#include "server/reply_control.h"
#include "server/report.h"
#include "server/settings.h"
#include "server/slot.h"
#include "common/security/mode_choice.h"
#include "common/security/security_failure.h"
#include "common/test_receive.h"

namespace {

// The buffers of one drain, reused by every readiness of the thread.
thread_local TestReceiveBatch g_batch(kDrainBound);
// The reflection record, reused: make_reflection_into clears only what the
// last reflection used of it.
thread_local Reflection g_reflection;

// The failed receive (`received` < 0) has no source: its report shows the
// zero address; so does an empty datagram's (no call failed for it).
void report_failed_receive(int received) {
    const int saved = errno;
    sockaddr_storage zero = {};
    zero.ss_family = static_cast<sa_family_t>(socket_family());
    char text[kAddressTextLength];
    address_text(zero, text);
    errno = saved;
    if (received < 0) {
        report_peer_error(text, "Failed to receive TWAMP-Test packet");
    } else {
        report_peer_reason(text, "Failed to receive TWAMP-Test packet", "empty datagram");
    }
}

// RFC 3168 section 5: the first packet's ECN field, when there is one, joins
// the session's DSCP on every later reflection.
void adopt_first_packet_ecn(const ReflectorSession &session, uint8_t fw_tos) {
    const uint8_t ecn = reflected_ecn(fw_tos);
    if (ecn != 0) {
        set_socket_tos(session.socket, static_cast<uint8_t>(session_tos(session.req.TypePDescriptor) + ecn));
    }
}

// Count and print: the session keeps the new counters; the lines come after
// the send so that printing never delays a reflection.
void count_and_print(const ReflectorSession &session, const Reflection &reflection, int sent, uint8_t fw_tos,
                     const sockaddr_storage &destination) {
    if (sent <= 0 || verbose_output()) {
        const int saved = errno;
        char str_client[kAddressTextLength];
        address_text(session.peer, str_client);
        errno = saved;
        if (sent <= 0) {
            report_peer_error(str_client, "Failed to send TWAMP-Test packet");
        }
        print_metrics_server(str_client, ntohs(address_port(destination)), ntohs(session.req.ReceiverPort),
                             session_tos(session.req.TypePDescriptor), fw_tos, &reflection.packet, verbose_output());
    }
    const ReflectorCounters &counters = session.state.counters;
    if (counters.fw_msg % 10 == 0 && verbose_output()) {
        printf("FW Lost packets: %u/%u, FW Loss Ratio: %3.2f%%\n", counters.fw_lst_msg, counters.fw_msg,
               loss_ratio(counters.fw_lst_msg, counters.fw_msg));
    }
}

// One datagram of the batch through classify, make, stamp and send, count
// and print. Returns its result as receive_test_message does.
// Modes 2 and 4: the sender packet's plaintext, or false when it is to be
// dropped unanswered (RFC 4656 section 4.2), counted for the session.
bool open_protected(SessionSecurity &security, uint32_t mode, int i, SenderUPacket *view) {
    if (open_sender_view(security.cipher, mode, &g_batch.packet(i), static_cast<std::size_t>(g_batch.length(i)),
                         view)) {
        return true;
    }
    security.rejected += 1;
    if (verbose_output()) {
        char str_server[kAddressTextLength];
        address_text(g_batch.source(i), str_server);
        report_peer_line(str_server, failure_text(SecurityFailure::kBadTestHmac));
    }
    return false;
}

int reflect_datagram(const ReflectorSession &session, int i, uint64_t now_usec, uint16_t error_estimate) {
    const int received = g_batch.length(i);
    const sockaddr_storage &source = g_batch.source(i);
    switch (classify_datagram(received, source, session.peer)) {
    case DatagramClass::kStranger:
        if (session.state.strangers != UINT32_MAX) {
            session.state.strangers += 1;
        }
        if (verbose_output()) {
            char str_server[kAddressTextLength];
            address_text(source, str_server);
            fprintf(stderr, "[%s] Test packet not from the control peer dropped\n", str_server);
        }
        return 0;
    case DatagramClass::kFailed:
        report_failed_receive(received);
        return received;
    case DatagramClass::kShort: {
        char str_server[kAddressTextLength];
        address_text(source, str_server);
        char reason[64];
        snprintf(reason, sizeof reason, "%d octets, shorter than the %zu-octet header", received,
                 kSenderHeaderLength);
        report_peer_reason(str_server, "Short TWAMP-Test packet", reason);
        return received;
    }
    case DatagramClass::kReflect:
        break;
    }
    const uint32_t mode = session.mode;
    const bool protect = test_packets_protected(mode);
    ReflectorState &state = session.state;
    SenderUPacket opened;
    if (protect && !open_protected(state.security, mode, i, &opened)) {
        return 0;
    }
    const SenderUPacket &sender = protect ? opened : g_batch.packet(i);
    const TtlTos arrived = get_ttl_tos(&g_batch.receipt(i));
    // Each datagram's own T2: the kernel's receive time (or the clock's
    // reading right after the batch arrived).
    const OctetsToReflect reflect = octets_to_reflect(&g_batch.packet(i), static_cast<std::size_t>(received), mode,
                                                      state.octets_to_reflect);
    Reflection &reflection = g_reflection;
    make_reflection_into(&reflection, sender, static_cast<std::size_t>(received), arrived,
                         g_batch.receipt(i).arrival.time, error_estimate, state.counters, mode, reflect);
    if (reflection.first_packet) {
        adopt_first_packet_ecn(session, arrived.tos);
    }
    // To the port the datagram came from (RFC 5357 section 3.5 has the sender
    // send from its Sender Port, so without a NAT that is the Sender Port; a
    // NAT that rewrites ports maps only the port it gave the packet). The
    // address is the control peer's: classify_datagram answers no other.
    const sockaddr_storage &destination = source;
    // From the address the packet was sent to, so that a client matching by
    // source counts none as lost: the socket's own address, or on a wildcard
    // socket (its arrival has a destination) the packet's destination.
    ReplyControl source_control;
    const ArrivalAddress &arrived_at = g_batch.receipt(i).arrival.destination;
    if (arrived_at.local.ss_family != AF_UNSPEC) {
        build_reply_source(arrived_at, destination, &source_control);
    }
    const int socket = session.socket;
    const int sent = protect ? seal_stamp_and_send(socket, state.security.cipher, mode, &reflection, destination,
                                                   source_control)
                             : stamp_and_send(socket, &reflection, destination, source_control);
    state.counters = reflection.counters;
    state.last_packet_time = now_usec;
    count_and_print(session, reflection, sent, arrived.tos, destination);
    return sent;
}

}  // namespace

int reflect_test_packets(const ReflectorSession &session, uint64_t now_usec) {
    const int received = g_batch.receive(session.socket, &session.state.control_warning);
    if (received < 0) {
        report_failed_receive(received);
        return received;
    }
    // Read once per batch, at the pass's time: the estimate changes at most
    // once a second.
    const uint16_t error_estimate =
        current_error_estimate(std::chrono::steady_clock::time_point(std::chrono::microseconds(now_usec)));
    int result = 0;
    for (int i = 0; i < received; i++) {
        result = reflect_datagram(session, i, now_usec, error_estimate);
    }
    return result;
}

int receive_test_message(Slot *client, int session_index, uint64_t now_usec) {
    TestSession &session = client->sessions[session_index];
    return reflect_test_packets({client->peer, static_cast<uint32_t>(client->mode), session.socket.get(), session.req,
                                 session.reflector},
                                now_usec);
}
