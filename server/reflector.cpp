#include "server/reflector.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/address.h"
#include "common/datagram_receipt.h"
#include "common/error_estimate.h"
#include "common/security/mode_choice.h"
#include "common/security/security_failure.h"
#include "common/socket_options.h"
#include "common/timestamp.h"
#include "server/journal.h"
#include "server/protected_reflection.h"
#include "server/reflection.h"
#include "server/reflector_metrics.h"
#include "server/reply_control.h"
#include "server/report.h"
#include "server/settings.h"
#include "server/tos.h"

namespace {

// The buffers of one drain, reused by every readiness of the thread.
thread_local TestReceiveBatch g_batch(kDrainBound);
// The reflection record, reused: make_reflection_into clears only what the
// last reflection used of it.
thread_local Reflection g_reflection;
thread_local ReplyControl g_source_control;

// The epoll engine's reflections of one drain, sent with one sendmmsg once
// the drain is made (the io_uring engine has its own in the ring).
struct DrainSends {
    RingReflection records[kDrainBound];
    ReflectorAPacket sealed[kDrainBound];  // modes 2 and 4
    iovec iov[kDrainBound];
    mmsghdr headers[kDrainBound];
    int record_of[kDrainBound];  // the record of each header
    int count = 0;
};
thread_local DrainSends g_drain_sends;

// Whether a line about one of a session's packets may be written at
// `now_usec` (one a second per session); the first one after some were held
// back is preceded by their count, naming the control peer and the session's
// port (network order).
bool admit_packet_line(LineRateLimit &limit, const sockaddr_storage &peer, uint16_t receiver_port,
                       uint64_t now_usec) {
    const int saved = errno;
    const LineRateLimit::time_point now{std::chrono::microseconds(now_usec)};
    if (!limit.admit(now)) {
        return false;
    }
    if (const uint64_t held_back = limit.take_held_back(now); held_back != 0) {
        char str_client[kAddressTextLength];
        address_text(peer, str_client);
        fprintf(stderr, "%s[%s] %llu more lines about the test packets of port %u not shown\n", warning_mark(),
                str_client, static_cast<unsigned long long>(held_back), static_cast<unsigned>(ntohs(receiver_port)));
    }
    errno = saved;
    return true;
}

bool admit_packet_line(const ReflectorSession &session, uint64_t now_usec) {
    return admit_packet_line(session.state.packet_lines, session.peer, session.req.ReceiverPort, now_usec);
}

// The failed receive (`received` < 0) has no source: its report shows the
// zero address; so does an empty datagram's (no call failed for it).
void report_failed_receive(const ReflectorSession &session, int received, uint64_t now_usec) {
    if (!admit_packet_line(session, now_usec)) {
        return;
    }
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
    if (ecn != 0 && !set_socket_tos(session.socket, static_cast<uint8_t>(session_tos(session.req.TypePDescriptor) + ecn))) {
        report_problem(kTosProblem);
    }
}

// What the lines of one reflection name: the control peer, the session's
// bound port and DSCP, the TOS the packet came with; and the session's bound
// on its lines about single packets, at the pass's time.
struct LineFacts {
    const sockaddr_storage &peer;
    uint16_t receiver_port;  // network order
    uint8_t session_tos;
    uint8_t fw_tos;
    LineRateLimit &packet_lines;
    uint64_t now_usec;
};

LineFacts facts_of(const RingReflection &r) {
    return {*r.peer, r.receiver_port, r.session_tos, r.fw_tos, *r.packet_lines, r.now_usec};
}

// The reflection's lines, after the send so that printing never delays a
// reflection: a failed send's error (one a second per session), with -v the
// metric line, and with -v the forward-loss line every ten packets
// (`reflection.counters` are the session's after it).
void report_reflection(const LineFacts &facts, const Reflection &reflection, int sent,
                     const sockaddr_storage &destination) {
    const bool report_failure =
        sent <= 0 && admit_packet_line(facts.packet_lines, facts.peer, facts.receiver_port, facts.now_usec);
    if (report_failure || verbose_output()) {
        const int saved = errno;
        char str_client[kAddressTextLength];
        address_text(facts.peer, str_client);
        errno = saved;
        if (report_failure) {
            report_peer_error(str_client, "Failed to send TWAMP-Test packet");
        }
        print_metrics_server(str_client, ntohs(address_port(destination)), ntohs(facts.receiver_port),
                             facts.session_tos, facts.fw_tos, &reflection.packet, verbose_output());
    }
    const ReflectorCounters &counters = reflection.counters;
    if (counters.fw_msg % 10 == 0 && verbose_output()) {
        fputs(reflector_loss_line(counters.fw_lst_msg, counters.fw_msg).c_str(), stdout);
    }
}

// One received datagram, from either engine.
struct DatagramRef {
    int length;
    SenderUPacket &packet;
    const sockaddr_storage &source;
    const TestReceipt &receipt;
};

// Modes 2 and 4: the sender packet's plaintext, or false when it is to be
// dropped unanswered (RFC 4656 section 4.2), counted for the session.
bool open_protected(const ReflectorSession &session, const DatagramRef &d, uint64_t now_usec, SenderUPacket *view) {
    SessionSecurity &security = session.state.security;
    if (open_sender_view(security.cipher, session.mode, &d.packet, static_cast<std::size_t>(d.length), view)) {
        return true;
    }
    security.rejected += 1;
    if (verbose_output() && admit_packet_line(session, now_usec)) {
        char str_server[kAddressTextLength];
        address_text(d.source, str_server);
        report_peer_line(str_server, failure_text(SecurityFailure::kBadTestHmac));
    }
    return false;
}

// One datagram of the batch through classify, make, stamp and send (with the
// io_uring engine: queue for the batch's hand-over), count and print.
// Returns its result as receive_test_message does (a queued reflection's is
// its length).
int reflect_datagram(const ReflectorSession &session, const DatagramRef &d, uint64_t now_usec,
                     uint16_t error_estimate) {
    const int received = d.length;
    const sockaddr_storage &source = d.source;
    switch (classify_datagram(received, source, session.peer)) {
    case DatagramClass::kStranger:
        if (session.state.strangers != UINT32_MAX) {
            session.state.strangers += 1;
        }
        if (verbose_output() && admit_packet_line(session, now_usec)) {
            char str_server[kAddressTextLength];
            address_text(source, str_server);
            fprintf(stderr, "[%s] Test packet not from the control peer dropped\n", str_server);
        }
        return 0;
    case DatagramClass::kFailed:
        report_failed_receive(session, received, now_usec);
        return received;
    case DatagramClass::kShort: {
        if (!admit_packet_line(session, now_usec)) {
            return received;
        }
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
    if (protect && !open_protected(session, d, now_usec, &opened)) {
        return 0;
    }
    const SenderUPacket &sender = protect ? opened : d.packet;
    const TtlTos arrived = get_ttl_tos(&d.receipt);
    // Each datagram's own T2: the kernel's receive time (or the clock's
    // reading right after the batch arrived).
    const OctetsToReflect reflect =
        octets_to_reflect(&d.packet, static_cast<std::size_t>(received), mode, state.octets_to_reflect);
    RingReflection *queued = session.ring != nullptr             ? session.ring->next_reflection()
                             : g_drain_sends.count < kDrainBound ? &g_drain_sends.records[g_drain_sends.count]
                                                                 : nullptr;
    Reflection &reflection = queued != nullptr ? queued->reflection : g_reflection;
    make_reflection_into(&reflection, sender, static_cast<std::size_t>(received), arrived, d.receipt.arrival.time,
                         error_estimate, state.counters, mode, reflect);
    if (reflection.first_packet) {
        adopt_first_packet_ecn(session, arrived.tos);
    }
    // To the port the datagram came from (RFC 5357 section 3.5 has the sender
    // send from its Sender Port, so without a NAT that is the Sender Port; a
    // NAT that rewrites ports maps only the port it gave the packet). The
    // address is the control peer's: classify_datagram answers no other.
    const sockaddr_storage &destination = source;
    // From the address the packet was sent to: the socket is bound to the
    // wildcard, and a client matching by source would count another as lost.
    ReplyControl &source_control = queued != nullptr ? queued->source : g_source_control;
    build_reply_source(d.receipt.arrival.destination, destination, &source_control);
    const int socket = session.socket;
    state.counters = reflection.counters;
    state.last_packet_time = now_usec;
    const uint8_t tos = session_tos(session.req.TypePDescriptor);
    if (queued != nullptr) {
        queued->socket = socket;
        queued->mode = mode;
        queued->cipher = protect ? &state.security.cipher : nullptr;
        queued->destination = destination;
        queued->peer = &session.peer;
        queued->receiver_port = session.req.ReceiverPort;
        queued->session_tos = tos;
        queued->fw_tos = arrived.tos;
        queued->packet_lines = &state.packet_lines;
        queued->now_usec = now_usec;
        queued->key = session.key;
        if (session.ring != nullptr) {
            session.ring->queue();
        } else {
            g_drain_sends.count += 1;
        }
        return static_cast<int>(reflection.length);
    }
    const int sent = protect ? seal_stamp_and_send(socket, state.security.cipher, mode, &reflection, destination,
                                                   source_control)
                             : stamp_and_send(socket, &reflection, destination, source_control);
    report_reflection({session.peer, session.req.ReceiverPort, tos, arrived.tos, state.packet_lines, now_usec},
                      reflection, sent, destination);
    return sent;
}

}  // namespace

// The drain's reflections: T3 read once, right before the sendmmsg that
// hands them to the kernel (a protected one is stamped and sealed by
// itself), then each one's lines in order. Returns the last one's result.
int send_drain(DrainSends &d) {
    bool stamped = false;
    TWAMPTimestamp t3 = {};
    int headers = 0;
    for (int i = 0; i < d.count; i++) {
        RingReflection &r = d.records[i];
        const void *octets = &r.reflection.packet;
        r.sent = static_cast<int>(r.reflection.length);
        if (r.cipher != nullptr) {
            if (!seal_and_stamp(*r.cipher, r.mode, &r.reflection, &d.sealed[i])) {
                r.sent = -1;
                r.error = errno;
                continue;
            }
            octets = &d.sealed[i];
        } else {
            if (!stamped) {
                t3 = get_timestamp();
                stamped = true;
            }
            r.reflection.packet.time = t3;
        }
        d.iov[headers] = {const_cast<void *>(octets), r.reflection.length};
        msghdr &message = d.headers[headers].msg_hdr;
        message = {};
        message.msg_name = &r.destination;
        message.msg_namelen = address_length(r.destination.ss_family);
        message.msg_iov = &d.iov[headers];
        message.msg_iovlen = 1;
        message.msg_control = r.source.length != 0 ? r.source.buffer : nullptr;
        message.msg_controllen = r.source.length;
        d.record_of[headers] = i;
        headers++;
    }
    const int socket = d.count > 0 ? d.records[0].socket : -1;
    for (int at = 0; at < headers;) {
        const int sent = sendmmsg(socket, &d.headers[at], static_cast<unsigned>(headers - at), 0);
        if (sent > 0) {
            at += sent;
            continue;
        }
        // The first one not sent failed: it is reported, the rest go on.
        RingReflection &failed = d.records[d.record_of[at]];
        failed.error = errno;
        failed.sent = -1;
        at++;
    }
    int result = 0;
    for (int i = 0; i < d.count; i++) {
        const RingReflection &r = d.records[i];
        errno = r.error;
        report_reflection(facts_of(r), r.reflection, r.sent, r.destination);
        result = r.sent;
    }
    d.count = 0;
    return result;
}

int reflect_test_packets(const ReflectorSession &session, uint64_t now_usec) {
    // Read once per batch, at the pass's time: the estimate changes at most
    // once a second.
    const uint16_t error_estimate =
        current_error_estimate(std::chrono::steady_clock::time_point(std::chrono::microseconds(now_usec)));
    int result = 0;
    if (session.ring != nullptr) {
        session.ring->for_each_datagram(session.key, [&](RingDatagram &d) {
            result = reflect_datagram(session, {d.length, d.packet, d.source, d.receipt}, now_usec, error_estimate);
        });
        return result;
    }
    const int received = g_batch.receive(session.socket, &session.state.control_warning);
    if (received < 0) {
        report_failed_receive(session, received, now_usec);
        return received;
    }
    bool last_reflected = false;
    for (int i = 0; i < received; i++) {
        const int queued = g_drain_sends.count;
        result = reflect_datagram(session, {g_batch.length(i), g_batch.packet(i), g_batch.source(i), g_batch.receipt(i)},
                                  now_usec, error_estimate);
        last_reflected = g_drain_sends.count > queued;
    }
    const int sent = send_drain(g_drain_sends);
    return last_reflected ? sent : result;
}

void hand_over_reflections(UringEngine &ring) {
    // Lines to write (-v): the sends go first, then the lines, then the wait.
    // Else the sends go with the wait's own io_uring_enter.
    ring.flush(
        [](const RingReflection &r) {
            report_reflection(facts_of(r), r.reflection, r.sent, r.destination);
        },
        verbose_output());
}

int receive_test_message(Slot *client, int session_index, uint64_t now_usec, UringEngine *ring, int key) {
    TestSession &session = client->sessions[session_index];
    return reflect_test_packets({client->peer, static_cast<uint32_t>(client->mode), session.socket.get(), session.req,
                                 session.reflector, ring, key},
                                now_usec);
}
