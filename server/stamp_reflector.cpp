#include "server/journal.h"
#include "server/report.h"
#include "server/stamp_reflector.h"
#include "server/uring_engine.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/address.h"
#include "common/error_estimate.h"
#include "common/metrics.h"
#include "common/security/stamp_auth.h"
#include "common/socket_options.h"
#include "common/timestamp.h"
#include "common/tx_timestamps.h"
#include "common/arrival.h"
#include "server/bind_port.h"
#include "server/settings.h"

namespace {

// The book's limits, locked while in use when several reflectors share them.
class LimitsAccess {
public:
    explicit LimitsAccess(StampBook &book) : limits(*book.limits), lock_(book.limits_lock) {
        if (lock_ != nullptr) {
            lock_->lock();
        }
    }
    ~LimitsAccess() {
        if (lock_ != nullptr) {
            lock_->unlock();
        }
    }
    LimitsAccess(const LimitsAccess &) = delete;
    LimitsAccess &operator=(const LimitsAccess &) = delete;

    StampLimits &limits;

private:
    std::mutex *lock_;
};

void write_line(const StampBook &book, const StampLine &line, std::size_t length) {
    if (length != 0) {
        fwrite(line, 1, length, book.log);
    }
}

void session_end(StampBook &book, const StampSession &session, StampTime now) {
    if (LimitsAccess(book).limits.end_lines.admit(now)) {
        StampLine line;
        write_line(book, line, stamp_session_end_line(session, line));
    }
}

void held_back_summary(StampBook &book, uint64_t held_back) {
    if (held_back != 0) {
        StampLine line;
        write_line(book, line, stamp_held_back_line(held_back, line));
    }
}

void evicted_summary(StampBook &book, uint64_t evicted) {
    if (evicted != 0) {
        StampLine line;
        write_line(book, line, stamp_evicted_line(evicted, line));
    }
}

void dropped_summary(StampBook &book, const StampDropCounts &drops) {
    StampLine line;
    write_line(book, line, stamp_dropped_line(drops, line));
}

void drop_not_allowed(StampBook &book, const sockaddr_storage &source, StampTime now) {
    bool trace = false;
    {
        LimitsAccess access(book);
        ++access.limits.drops.not_allowed;
        access.limits.dropped_report.add();
        trace = verbose_output() && access.limits.not_allowed_traces.admit(now);
    }
    // The address is formatted only for the one trace a second.
    if (trace) {
        StampLine line;
        write_line(book, line, stamp_not_allowed_line(source, line));
    }
}

// The session a request belongs to (stateful, RFC 8762 section 4; the SSID
// of RFC 8972 section 3 with the 4-tuple), touched at `now`; nullptr when
// stateless.
StampSession *session_of(StampBook &book, const sockaddr_storage &source, const ArrivalAddress &arrival,
                         uint16_t ssid, StampTime now) {
    if (!book.sessions) {
        return nullptr;
    }
    sockaddr_storage local = arrival.local;
    set_address_port(&local, book.port);
    std::optional<StampSession> evicted;
    const StampSessionKey key = keep_key_elements(stamp_session_key(source, local, ssid), book.session_key);
    StampSession &session = book.sessions->touch(key, now, &evicted);
    if (evicted) {
        LimitsAccess(book).limits.evictions.add();
        session_end(book, *evicted, now);
    }
    return &session;
}

void drop(StampBook &book, uint64_t StampDropCounts::*counter) {
    LimitsAccess access(book);
    ++(access.limits.drops.*counter);
    access.limits.dropped_report.add();
}

// The TLV context of a request: what it arrived with, the reflector's clock,
// and its session's counters and follow-up time.
void fill_tlv_context(const TestReceipt &receipt, const sockaddr_storage &source, const StampBook &book,
                      uint16_t error_estimate, const StampSession *session, const HmacSha256 *key,
                      StampTlvContext *context) {
    context->sender = source;
    context->local = receipt.arrival.destination.local;
    set_address_port(&context->local, book.port);
    context->received_tos = receipt.arrival.tos;
    // RFC 8972 section 4.3: the kernel disciplines the clock when it is
    // synchronised (NTP); else it runs free. The kernel's receive time and
    // the host clock read by this program, as T3 always is, are both "SW
    // Local" (section 5.5): "Control Plane" is a time from a remote clock.
    const uint8_t sync = error_estimate_synchronised(error_estimate) ? kStampSyncNtp : kStampSyncFreeRunning;
    context->timestamp_info = {sync, kStampMethodSoftwareLocal, sync, kStampMethodSoftwareLocal};
    context->permitted_dscp = book.permitted_dscp;
    context->location = book.location;
    context->key = key;
    context->authenticated = key != nullptr;
    context->stateful = session != nullptr;
    if (session != nullptr) {
        context->counters_known = true;
        context->rx_count = session->rx_count;
        context->tx_count = session->seq_nb;  // this reply included: the counter has moved on
        context->follow_up_known = session->follow_up_known;
        context->follow_up_seq = session->seq_nb - 2;  // the reply before this one
        context->follow_up_time = session->follow_up_time;
        context->follow_up_mode = kStampMethodSoftwareLocal;
    }
}

// The buffers of one drain, reused by every readiness of the thread.
thread_local TestReceiveBatch g_stamp_batch(kStampDrainBound);
thread_local StampReply g_stamp_reply;
thread_local ReplyControl g_stamp_control;

}  // namespace

StampBook::StampBook(const StampSettings &settings, uint64_t hash_seed, FILE *log_file, const StampKeys &stamp_keys,
                     SharedStampLimits *shared)
    : allow(settings.allow),
      port(htons(settings.port)),
      permitted_dscp(settings.permitted_dscp),
      location(settings.location),
      session_key(settings.session_key),
      log(log_file),
      keys(stamp_keys) {
    if (shared != nullptr) {
        limits = &shared->limits;
        limits_lock = &shared->lock;
    }
    if (!settings.stateless) {
        sessions.emplace(settings.sessions, hash_seed, settings.idle);
    }
    limits->drops.authenticated = !keys.empty();  // before any thread starts
}

std::size_t take_stamp_datagram(StampBook &book, const TestReceipt &receipt, int received,
                                const sockaddr_storage &source, uint16_t error_estimate, StampTime now,
                                StampReply *reply, ReplyControl *control, StampSendPlan *plan) {
    // RFC 4656 section 6.2: only senders the operator named are answered.
    if (!book.allow.allows(source)) {
        drop_not_allowed(book, source, now);
        return 0;
    }
    // Every reflector on the segment would answer a broadcast or multicast.
    const ArrivalAddress &arrival = receipt.arrival.destination;
    if (!arrival.unicast) {
        drop(book, &StampDropCounts::not_unicast);
        return 0;
    }
    const std::size_t length = received > 0 ? static_cast<std::size_t>(received) : 0;
    const StampVerdict verdict = classify_stamp_request(length, receipt.message.msg_flags);
    if (verdict != StampVerdict::kAnswer) {
        LimitsAccess access(book);
        access.limits.drops.count(verdict);
        access.limits.dropped_report.add();
        return 0;
    }
    const auto *request = static_cast<const uint8_t *>(receipt.packet);
    // Authenticated mode (RFC 8762 section 4.4): the HMAC is checked before
    // any field is used; a request that fails is not answered and leaves its
    // session untouched (its counter counts transmitted replies).
    const HmacSha256 *key = nullptr;
    if (!book.keys.empty()) {
        key = book.keys.find(source);
        if (key == nullptr || length < kStampAuthBaseLength || !stamp_packet_verifies(*key, request)) {
            drop(book, &StampDropCounts::unauthenticated);
            return 0;
        }
    }
    const std::size_t base = key != nullptr ? kStampAuthBaseLength : kStampBaseLength;
    uint16_t ssid = 0;  // network order; a TWAMP-Light request has none
    if (length >= base) {
        std::memcpy(&ssid, request + (key != nullptr ? offsetof(StampAuthSenderPacket, ssid)
                                                     : offsetof(StampSenderPacket, ssid)),
                    sizeof ssid);
    }
    const uint32_t request_seq = stamp_request_seq(request);
    StampSession *session = session_of(book, source, arrival, ssid, now);
    uint32_t number = request_seq;
    if (session != nullptr) {
        ++session->rx_count;
        number = stamp_session_reply_number(session, request_seq);
    }
    const StampReflection reflection = {number, receipt.arrival.time, error_estimate, receipt.arrival.ttl};
    const std::size_t reply_length = key != nullptr ? build_stamp_auth_reply(request, length, reflection, reply)
                                                    : build_stamp_reply(request, length, reflection, reply);
    uint8_t reply_tos = receipt.arrival.tos;
    StampTlvAnswer answer;
    if (length > base) {  // no TLV, no walk: the plain reply stays as cheap as it was
        StampTlvContext context;
        fill_tlv_context(receipt, source, book, error_estimate, session, key, &context);
        answer = answer_stamp_tlvs(request, reply->octets, base, reply_length, context);
        if (answer.cos) {
            reply_tos = static_cast<uint8_t>(answer.reply_dscp << 2);  // RFC 8972 section 4.4
        }
    }
    if (session != nullptr) {
        session->follow_up_known = false;  // the time of the reply now built is awaited
    }
    build_reply_control(arrival, source, reply_tos, control);
    if (plan != nullptr) {
        *plan = {};
        plan->key = key;
        plan->tx_timestamp = answer.follow_up && session != nullptr;
        if (session != nullptr) {
            plan->session = session->key;
        }
        plan->reply_seq = number;
    }
    return reply_length;
}

void note_stamp_tx_times(StampBook &book, const TxTimestamp *times, int count) {
    for (int i = 0; i < count; ++i) {
        StampPendingTx &pending = book.pending_tx[times[i].id % kStampPendingTx];
        if (!pending.used || pending.id != times[i].id || !book.sessions) {
            continue;
        }
        pending.used = false;
        StampSession *session = book.sessions->find(pending.session);
        // Only the session's latest reply is the "previous" one of its next request.
        if (session == nullptr || session->seq_nb - 1 != pending.reply_seq ||
            ntp_units(times[i].time) < ntp_units(pending.t3)) {
            continue;
        }
        session->follow_up_known = true;
        session->follow_up_time = times[i].time;
    }
}

void stamp_housekeeping(StampBook &book, StampTime now) {
    if (book.sessions) {
        book.sessions->expire_idle(now, [&](const StampSession &session) { session_end(book, session, now); });
    }
    uint64_t held_back = 0;
    uint64_t evicted = 0;
    bool dropped_due = false;
    StampDropCounts drops;
    {
        LimitsAccess access(book);
        held_back = access.limits.end_lines.take_held_back(now);
        if (!access.limits.evictions.due(now, &evicted)) {
            evicted = 0;
        }
        uint64_t grown = 0;
        dropped_due = verbose_output() && access.limits.dropped_report.due(now, &grown);
        drops = access.limits.drops;
    }
    held_back_summary(book, held_back);
    evicted_summary(book, evicted);
    if (dropped_due) {
        dropped_summary(book, drops);
    }
}

std::optional<StampTime> stamp_next_deadline(StampBook &book) {
    std::optional<StampTime> earliest;
    const auto consider = [&earliest](std::optional<StampTime> t) {
        if (t && (!earliest || *t < *earliest)) {
            earliest = t;
        }
    };
    if (book.sessions) {
        consider(book.sessions->next_expiry());
    }
    LimitsAccess access(book);
    consider(access.limits.end_lines.summary_due());
    consider(access.limits.evictions.next_due());
    if (verbose_output()) {
        consider(access.limits.dropped_report.next_due());
    }
    return earliest;
}

void stamp_end_sessions(StampBook &book) {
    // Every line at the stop: the rate cap holds while the server runs, when
    // a flood of session ends could fill the log; at the stop they are the
    // sessions' last word.
    if (book.sessions) {
        book.sessions->end_all([&](const StampSession &session) {
            StampLine line;
            write_line(book, line, stamp_session_end_line(session, line));
        });
    }
}

void stamp_final_summaries(StampBook &book) {
    uint64_t held_back = 0;
    uint64_t evicted = 0;
    StampDropCounts drops;
    {
        LimitsAccess access(book);
        held_back = access.limits.end_lines.take_all_held_back();
        evicted = access.limits.evictions.take_unreported();
        drops = access.limits.drops;
    }
    held_back_summary(book, held_back);
    evicted_summary(book, evicted);
    dropped_summary(book, drops);
}

void stamp_stop(StampBook &book) {
    stamp_end_sessions(book);
    stamp_final_summaries(book);
}

unique_fd open_stamp_socket(int family, uint16_t port, bool reuse_port) {
    unique_fd fd(socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        report_error("Error opening the STAMP socket");
        return {};
    }
    if (family == AF_INET6) {
        // IPv4 senders too, as IPv4-mapped addresses (matched against the
        // IPv4 prefixes).
        set_int_option(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
    }
    if (reuse_port && !set_int_option(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1)) {
        perror("Error joining the STAMP port's SO_REUSEPORT group");
        return {};
    }
    if (!bind_service_port(fd.get(), family, port, "UDP", "STAMP")) {
        return {};
    }
    if (!request_ttl_tos(fd.get())) {
        report_problem(kTtlTosControlProblem);
    }
    if (!request_arrival_address(fd.get())) {
        report_error("Error asking for the destination address of STAMP datagrams");
        return {};
    }
    if (!request_receive_time(fd.get())) {
        report_problem(kReceiveTimeProblem);
    }
    return fd;
}


namespace {

// T3 (the last field filled, right before the send), the seal of an
// authenticated reply, the send, and the bookkeeping of a reply whose
// transmit time is awaited.
void send_stamp_reply(StampReflector &reflector, std::size_t length, const StampSendPlan &plan,
                      const sockaddr_storage &destination, StampTime now) {
    StampBook &book = reflector.book;
    const bool ask = plan.tx_timestamp && reflector.tx_timestamps;
    if (ask) {
        ask_tx_timestamp(&g_stamp_control);
    }
    const TWAMPTimestamp t3 = get_timestamp();
    if (plan.key != nullptr) {
        set_stamp_auth_send_time(&g_stamp_reply, t3);
        seal_stamp_packet(*plan.key, g_stamp_reply.octets);
    } else {
        set_stamp_send_time(&g_stamp_reply, t3);
    }
    if (send_reply(reflector.socket.get(), g_stamp_reply.octets, length, destination, g_stamp_control) < 0) {
        const int saved = errno;
        if (ask) {
            // The kernel may have numbered the failed send: start the numbers again.
            reflector.tx_timestamps = request_tx_timestamps(reflector.socket.get(), false, true);
            book.next_tx_id = 0;
            book.pending_tx = {};
        }
        if (LimitsAccess(book).limits.send_failures.admit(now)) {
            char text[kAddressTextLength];
            address_text(destination, text);
            fprintf(book.log, "%s[%s] Failed to send STAMP reply: %s\n", error_mark(), text, strerror(saved));
        }
        return;
    }
    if (ask) {
        const uint32_t id = book.next_tx_id++;
        book.pending_tx[id % kStampPendingTx] = {true, id, plan.session, plan.reply_seq, t3};
    }
}

}  // namespace

void serve_stamp_socket(StampReflector &reflector, StampTime now, UringEngine *ring, int key) {
    // The error queue first, in the same pass: the transmit times of earlier
    // replies are the follow-up times of this batch, and the queue never grows.
    if (reflector.tx_timestamps) {
        TxTimestamp times[kStampPendingTx];
        note_stamp_tx_times(reflector.book, times,
                            read_tx_timestamps(reflector.socket.get(), times, static_cast<int>(kStampPendingTx)));
    }
    const auto error_estimate = [&now] {
        return current_error_estimate(std::chrono::steady_clock::time_point(now.time_since_epoch()));
    };
    const auto answer = [&](const TestReceipt &receipt, int length, const sockaddr_storage &source,
                            uint16_t estimate) {
        StampSendPlan plan;
        const std::size_t reply = take_stamp_datagram(reflector.book, receipt, length, source, estimate, now,
                                                      &g_stamp_reply, &g_stamp_control, &plan);
        if (reply != 0) {
            send_stamp_reply(reflector, reply, plan, source, now);
        }
    };
    if (ring != nullptr) {
        const uint16_t estimate = error_estimate();
        ring->for_each_datagram(key, [&](const RingDatagram &d) { answer(d.receipt, d.length, d.source, estimate); });
        return;
    }
    TestReceiveBatch &batch = g_stamp_batch;
    const int received = batch.receive(reflector.socket.get(), &reflector.control_warning);
    if (received < 0) {
        report_error("Failed to receive STAMP datagrams");
        return;
    }
    const uint16_t estimate = error_estimate();
    for (int i = 0; i < received; i++) {
        answer(batch.receipt(i), batch.length(i), batch.source(i), estimate);
    }
}

StampTime stamp_time_of(uint64_t steady_usec) { return StampTime(std::chrono::microseconds(steady_usec)); }

uint64_t steady_usec_of(StampTime time) {
    const auto since = time.time_since_epoch();
    const auto usec = std::chrono::ceil<std::chrono::microseconds>(since);
    return usec.count() < 0 ? 0 : static_cast<uint64_t>(usec.count());
}
