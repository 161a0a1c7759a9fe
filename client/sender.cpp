/*
 * Runs a test session one packet at a time: build, send, wait for the matching reflection, record
 * and print, then pause until the next packet is due. PacketFormat supplies the building and
 * reading of packets, and its optional extensions can take over sending and opening, so TWAMP and
 * other formats share the loop. Datagrams that are not the awaited reflection are sorted into
 * discard counters without ending the wait. The results gather in the SessionRecord, from which
 * the periodic loss lines and the closing report are made. A stop signal ends the session early
 * and leaves the record usable.
 */
#include "client/sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "client/interruptible_wait.h"
#include "client/json_report.h"
#include "client/loss_accounting.h"
#include "client/protected_sender.h"
#include "client/reflected_octets.h"
#include "client/statistics.h"
#include "client/stop_signal.h"
#include "client/text_stream.h"
#include "common/address.h"
#include "common/error_estimate.h"
#include "common/mbz_offset.h"
#include "common/metrics.h"
#include "common/security/test_packet_auth.h"
#include "common/test_receive.h"
#include "common/timestamp.h"

namespace {

using std::chrono::steady_clock;

// Counted from the moment before the send, and shared by all datagrams that arrive while one
// packet is awaited.
constexpr auto kReflectionWait = std::chrono::seconds(2);
constexpr double kMsecPerUsec = 0.001;

void print_header() {
    fprintf(stderr,
            "\tTime\t, Snd#\t, Rcv#\t, SndPt\t, RcvPt\t,  Sync\t, FW TTL, SW TTL, SndTOS, FW_TOS, SW_TOS, "
            "NwRTD\t, IntD\t, FWD\t, SWD  [ms]\n");
}

// Keeps the columns of print_header in place, with a dash wherever a reflection would have
// supplied the value. The time is printed in milliseconds.
void print_lost_packet(const SenderUPacket &pack, uint32_t index, const twamp_test_info &e) {
    const uint64_t t_sender_usec = get_usec(&pack.time);
    const char d = '-';
    fprintf(stderr, "%.0f\t, %3d\t, %3c\t, %d\t, %d\t, %3c\t, %3c\t, %3c\t, %3c\t, %3c\t, %3c\t, %3c\t, %3c\t, %3c\t, %3c\n",
            static_cast<double>(t_sender_usec) * kMsecPerUsec, static_cast<int>(index), d, e.testport, e.port, d, d,
            d, d, d, d, d, d, d, d);
}

// A reflection that arrived in time.
struct Reflection {
    ReflectorUPacket packet;
    TWAMPTimestamp rcv_resp_time;
    TtlTos ttl_tos;
    bool octets_differ = false;  // reflect-octets mode: not the octets sent
    int length = 0;
};

// kLost covers a timeout as well as a failed wait or receive; kStopped means a stop signal ended
// the wait, which says nothing about the packet.
enum class Awaited { kMatched, kLost, kStopped };

// Modes 2 and 4: a datagram from the session's server port is opened into
// out->packet; one that does not verify is counted and is no reflection.
bool open_protected(const twamp_test_info &e, uint32_t workmode, const sockaddr_storage &source,
                    const sockaddr_storage &server, int received, Reflection *out, SessionRecord *record) {
    // True here does not mean verified. A datagram from elsewhere is not worth opening; it goes on
    // to is_reflection_of, which rejects its source, and count_discard then books it as
    // wrong_source.
    if (!same_host(source, server) || ntohs(address_port(source)) != e.port) {
        return true;  // counted by its source below
    }
    // The received octets are copied because out->packet is overwritten with the opened fields.
    const ReflectorUPacket octets = out->packet;
    switch (open_reflection(*e.cipher, workmode, &octets, received, &out->packet)) {
    case TestPacketCheck::kOk:
        return true;
    case TestPacketCheck::kTooShort:
        ++record->discards.short_datagram;
        return false;
    default:
        ++record->discards.unauthenticated;
        return false;
    }
}

// Waits until 2 seconds after `sent` for the reflection of packet `index`;
// every other datagram is counted as discarded. Each wait takes only the
// time left.
Awaited await_reflection(const twamp_test_info &e, uint32_t workmode, const sockaddr_storage &server,
                         uint32_t index, steady_clock::time_point sent, Reflection *out, SessionRecord *record,
                         const PacketExtensions *extensions) {
    // Computed once, so stray datagrams cannot prolong the wait: one that arrives after 1.5
    // seconds leaves 0.5 seconds for the real reflection.
    const auto deadline = sent + kReflectionWait;
    sockaddr_storage source;
    TestReceipt receipt;
    // The receipt writes into out->packet directly, so each receive replaces the previous
    // datagram.
    receipt.packet = &out->packet;
    receipt.source = reinterpret_cast<sockaddr *>(&source);
    receipt.source_length = sizeof source;
    for (;;) {
        switch (wait_for(e.testfd.get(), POLLIN, deadline)) {
        case WaitResult::kReady:
            break;
        case WaitResult::kStopped:
            return Awaited::kStopped;
        case WaitResult::kTimedOut:
        case WaitResult::kFailed:
            return Awaited::kLost;
        }
        // Cleared before each receive, so that a short datagram is not completed by fields of the
        // one before it.
        std::memset(&out->packet, 0, sizeof out->packet);
        std::memset(&source, 0, sizeof source);
        // The drain hook runs between the wait and the receive, so the readiness seen by the wait
        // may no longer hold. MSG_DONTWAIT then makes an empty socket return EAGAIN instead of
        // blocking past the deadline.
        const bool drained = extensions != nullptr && extensions->drain != nullptr;
        if (drained) {
            extensions->drain();
        }
        int received = receive_test_packet(e.testfd.get(), &receipt, drained ? MSG_DONTWAIT : 0);
        out->rcv_resp_time = receipt.arrival.time;
        if (received < 0) {
            // Nothing was received, which is no loss yet: the loop waits again for the time that
            // remains.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return Awaited::kLost;
        }
        // Checked on the octets as received: opening keeps only the header.
        out->octets_differ = (workmode & kModeReflectOctets) != 0 &&
                             !reflected_octets_match(&out->packet, static_cast<std::size_t>(received), workmode,
                                                     e.serveroct);
        // A datagram that fails to open has already been counted in open_protected, so it must not
        // reach count_discard as well.
        if (e.cipher != nullptr && !open_protected(e, workmode, source, server, received, out, record)) {
            continue;
        }
        // The hook sees datagrams from the session's server address and port; others fall through
        // and are counted by source. It gets the packet and the length by pointer and may change
        // both before the match below.
        if (extensions != nullptr && extensions->open != nullptr && same_host(source, server) &&
            ntohs(address_port(source)) == e.port && !extensions->open(&out->packet, &received)) {
            ++record->discards.unauthenticated;
            continue;
        }
        // Reached with the fields in the unauthenticated layout, so one test serves every mode.
        if (is_reflection_of(out->packet, received, source, index, server, e.port)) {
            out->ttl_tos = get_ttl_tos(&receipt);
            out->length = received;
            return Awaited::kMatched;
        }
        count_discard(out->packet, received, source, index, server, e.port, record->window, &record->discards);
    }
}

std::string clock_text(uint16_t estimate) {
    char text[64];
    snprintf(text, sizeof text, "%.3f ms (%s)", error_estimate_msec(estimate),
             error_estimate_synchronised(estimate) ? "synchronised" : "not synchronised");
    return text;
}

// The length is not needed here: the whole structure is cleared and the caller decides how many
// octets to send.
void build_twamp_packet(SenderUPacket *pack, uint32_t index, uint16_t, const SessionTarget &target) {
    build_test_packet(pack, index, target.entry.serveroct, mbz_offset_for(target.workmode));
}

PacketDelays read_twamp_reply(const ReflectorUPacket &reply, const TWAMPTimestamp &arrival) {
    return packet_delays(&arrival, &reply);
}

// The loss lines of the session over `total` packets: FW and SW only after a
// loss, and only when their figures mean something (the JSON's rule too).
std::string session_loss_lines(const SessionRecord &record, uint32_t total) {
    return loss_report(record.counts, total, record.counts.lost_msg != 0 && record.split_reportable());
}

}  // namespace

const PacketFormat &twamp_format() {
    // Static, so the returned reference stays valid for sessions that hold on to it.
    static constexpr PacketFormat format{build_twamp_packet, read_twamp_reply, false};
    return format;
}

// A null server estimate stands for a session without a match and prints "unknown (no reflection)"
// in place of a figure.
std::string clock_error_line(uint16_t local, const uint16_t *server) {
    // One-way delays mean something only when both clocks are synchronised.
    return "Clock error: local " + clock_text(local) + ", server " +
           (server != nullptr ? clock_text(*server) : std::string("unknown (no reflection)")) + "\n";
}

// The length is tested before the sequence number is read, so a number is not taken from a
// datagram too short to hold a reflection.
bool is_reflection_of(const ReflectorUPacket &reflection, int length, const sockaddr_storage &source,
                      uint32_t index, const sockaddr_storage &server, uint16_t server_port) {
    return length >= static_cast<int>(kMinReflection) && ntohl(reflection.sender_seq_number) == index &&
           same_host(source, server) && ntohs(address_port(source)) == server_port;
}

// Books a rejected datagram under exactly one reason, testing the source first, then the length,
// then the number. While packet 5 is awaited, number 7 is unknown_sequence; number 3 is a
// duplicate if packet 3 was already matched, and late if it was not.
void count_discard(const ReflectorUPacket &datagram, int length, const sockaddr_storage &source, uint32_t index,
                   const sockaddr_storage &server, uint16_t server_port, const MatchWindow &window,
                   Discards *discards) {
    if (!same_host(source, server) || ntohs(address_port(source)) != server_port) {
        ++discards->wrong_source;
        return;
    }
    if (length < static_cast<int>(kMinReflection)) {
        ++discards->short_datagram;  // an empty datagram too
        return;
    }
    const uint32_t number = ntohl(datagram.sender_seq_number);
    // A number equal to index does not get here from await_reflection, because with the right
    // source and length it would have been the match.
    if (number >= index) {
        ++discards->unknown_sequence;
    } else if (window.matched(number, index)) {
        ++discards->duplicate;
    } else {
        ++discards->late;
    }
}

// Leaves the time at zero for the send step to fill. Index and error estimate are converted to
// network order, while the server octets are copied unconverted. The clearing also gives zero
// padding and zero MBZ octets.
void build_test_packet(SenderUPacket *pack, uint32_t index, uint16_t serveroct, uint8_t mbz_offset) {
    std::memset(pack, 0, sizeof *pack);
    pack->seq_number = htonl(index);
    pack->error_estimate = htons(current_error_estimate());
    // RFC 6038 section 4.1: the server octets follow the header (and the MBZ
    // octets of a symmetrical packet); they are carried as received.
    std::memcpy(pack->padding + mbz_offset, &serveroct, sizeof serveroct);
}

// Returns false when a stop signal ended the session; failed sends and lost packets are recorded
// and still end in true. At each exit record->completed tells how many packets were dealt with.
bool run_test_session(const SessionTarget &target, const ClientSettings &s, SessionRecord *record) {
    const twamp_test_info &e = target.entry;
    if (verbose) {
        print_header();
    }
    const bool packet_objects = s.json && verbose;
    sockaddr_storage destination = target.server;
    // Set on a copy of the server address; replies are compared with target.server for the host
    // and with e.port for the port.
    set_address_port(&destination, htons(e.port));
    const std::size_t symmetric_offset = test_packet_layout(target.workmode).symmetric_offset;
    const auto interval = std::chrono::milliseconds(s.interv_msg);
    SenderUPacket pack;
    Reflection reflection;
    if (target.format.reflector_may_copy_numbers) {
        // Its presence switches on the extra bookkeeping below, for formats whose reflector may
        // copy the sender's numbers.
        record->stamp_split.emplace();
    }
    if ((target.workmode & kModeReflectOctets) != 0) {
        // Zero differs from unset: only with a value are differences counted and reported at the
        // end.
        record->reflected_octets_differing = 0;
    }

    for (uint32_t j = 0; j < s.test_sessions_msg; ++j) {
        if (stop_signal() != 0) {
            record->interrupted = true;
            return false;
        }
        const uint32_t index = j;
        // True for j = 9, 19, 29, that is after the 10th, 20th and 30th packet.
        const bool tenth = (static_cast<uint64_t>(j) + 1) % 10 == 0;
        target.format.build(&pack, index, s.payload_len, target);
        // Taken before the send, so both the reflection deadline and the next packet's start count
        // from here.
        const auto sent = steady_clock::now();
        ssize_t result;
        const PacketExtensions *extensions = target.format.extensions;
        // An extension's own send takes precedence over the cipher, and the plain send is the last
        // choice.
        if (extensions != nullptr && extensions->send != nullptr) {
            result = extensions->send(e.testfd.get(), &pack, s.payload_len, destination, index);
        } else if (e.cipher != nullptr) {
            result = send_protected_packet(e.testfd.get(), *e.cipher, target.workmode, &pack, e.serveroct,
                                           symmetric_offset, s.payload_len, destination);
        } else {
            pack.time = get_timestamp();  // T1: the last field filled, right before the send
            result = sendto(e.testfd.get(), &pack, s.payload_len, 0, reinterpret_cast<const sockaddr *>(&destination),
                            address_length(destination.ss_family));
        }
        if (result <= 0) {
            perror("Error sending test packet");
            // Kept apart from losses: the packet did not leave, so no reflection is awaited and
            // the session goes on.
            ++record->send_failures;
            record->completed = j + 1;
            continue;
        }
        const Awaited awaited =
            await_reflection(e, target.workmode, target.server, index, sent, &reflection, record, extensions);
        if (awaited == Awaited::kStopped) {
            record->interrupted = true;  // the packet in flight counts neither as sent nor as lost
            return false;
        }
        if (awaited == Awaited::kLost) {
            print_lost_packet(pack, index, e);
            record->add_lost();
            record->completed = j + 1;
            if (packet_objects) {
                emit_json([&] { return lost_packet_json(target.index, index, pack); });
            }
            if (tenth) {
                fputs(session_loss_lines(*record, j + 1).c_str(), text_out());
            }
            continue;
        }
        // Must run before add_reflection, since own_estimate is still unset at this point for the
        // first match.
        if (verbose && !record->own_estimate) {  // the session's first match
            const uint16_t server_estimate = ntohs(reflection.packet.error_estimate);
            fputs(clock_error_line(ntohs(pack.error_estimate), &server_estimate).c_str(), text_out());
        }
        const uint32_t reflector_number = ntohl(reflection.packet.seq_number);
        count_reflection(&record->counts, index, reflector_number);
        // Fed next to the ordinary counts with the same pair of numbers.
        if (record->stamp_split) {
            record->stamp_split->add_reply(index, reflector_number);
        }
        if (extensions != nullptr && extensions->matched != nullptr) {
            extensions->matched(index, reflection.packet, reflection.length);
        }
        // The format turns the timestamps into delays once; the metric line, the record and the
        // JSON object all use this result.
        const PacketDelays delays = target.format.read(reflection.packet, reflection.rcv_resp_time);
        print_metric_line(e.testport, e.port, s.snd_tos, reflection.ttl_tos.ttl, reflection.ttl_tos.tos,
                          &reflection.packet, delays, static_cast<Mode>(target.workmode));
        record->add_reflection(index, reflection.packet, delays, reflection.ttl_tos, pack.error_estimate);
        if (record->reflected_octets_differing && reflection.octets_differ) {
            *record->reflected_octets_differing += 1;
        }
        record->completed = j + 1;
        if (packet_objects) {
            emit_json([&] {
                nlohmann::json packet = reflected_packet_json(target.index, index, reflection.packet, delays,
                                                              reflection.ttl_tos, target.workmode);
                if (extensions != nullptr && extensions->packet_members != nullptr) {
                    extensions->packet_members(&packet);
                }
                return packet;
            });
        }
        // After the last packet the loss lines are left to print_session_end: with 20 matched
        // packets they appear here after the 10th and there after the 20th.
        if (tenth && j + 1 < s.test_sessions_msg) {
            fputs(session_loss_lines(*record, j + 1).c_str(), text_out());
        }
        // The next packet leaves `interval` after this one was sent.
        if (s.interv_msg != 0 && !sleep_until(sent + interval)) {
            // The stop came during the pause, after the packet was recorded, so unlike a stop
            // during the wait it discards nothing.
            record->interrupted = true;
            return false;
        }
    }
    return true;
}

// Closes the text report of a session, complete or interrupted. The latency and jitter steps run
// before output_debug_metrics, which prints from the same statistics.
void print_session_end(const SessionRecord &record) {
    // No estimate was stored, so there was no match and the clock line has not been printed yet.
    if (verbose && !record.own_estimate) {
        fputs(clock_error_line(current_error_estimate(), nullptr).c_str(), text_out());
    }
    compute_latency(record.stats);
    compute_jitter(record.stats);
    if (verbose) {
        output_debug_metrics(record.stats);
    }
    // Uses the packets dealt with, not the number requested: a session of 100 stopped after 40
    // reports its losses over 40.
    fputs(session_loss_lines(record, record.completed).c_str(), text_out());
    if (record.reflected_octets_differing) {
        fputs(reflected_octets_line(*record.reflected_octets_differing, record.matched()).c_str(), text_out());
    }
}
