#include "server/stamp_reflector.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/address.h"
#include "common/error_estimate.h"
#include "common/metrics.h"
#include "common/socket_options.h"
#include "common/timestamp.h"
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

// The number the reply carries: the session's own counter (stateful, RFC 8762
// section 4), or the request's (stateless).
uint32_t reply_number(StampBook &book, uint32_t request_seq, const sockaddr_storage &source,
                      const ArrivalAddress &arrival, StampTime now) {
    if (!book.sessions) {
        return request_seq;
    }
    sockaddr_storage local = arrival.local;
    set_address_port(&local, book.port);
    std::optional<StampSession> evicted;
    StampSession &session = book.sessions->touch(stamp_session_key(source, local), now, &evicted);
    const uint32_t number = stamp_session_reply_number(&session, request_seq);
    if (evicted) {
        LimitsAccess(book).limits.evictions.add();
        session_end(book, *evicted, now);
    }
    return number;
}

// The buffers of one drain, reused by every readiness of the thread.
thread_local TestReceiveBatch g_stamp_batch(kStampDrainBound);
thread_local StampReply g_stamp_reply;
thread_local ReplyControl g_stamp_control;

}  // namespace

StampBook::StampBook(const StampSettings &settings, uint64_t hash_seed, FILE *log_file, SharedStampLimits *shared)
    : allow(settings.allow), port(htons(settings.port)), log(log_file) {
    if (shared != nullptr) {
        limits = &shared->limits;
        limits_lock = &shared->lock;
    }
    if (!settings.stateless) {
        sessions.emplace(settings.sessions, hash_seed);
    }
}

std::size_t take_stamp_datagram(StampBook &book, const TestReceipt &receipt, int received,
                                const sockaddr_storage &source, uint16_t error_estimate, StampTime now,
                                StampReply *reply, ReplyControl *control) {
    // RFC 4656 section 6.2: only senders the operator named are answered.
    if (!book.allow.allows(source)) {
        drop_not_allowed(book, source, now);
        return 0;
    }
    // Every reflector on the segment would answer a broadcast or multicast.
    const ArrivalAddress arrival = receipt.arrival.destination;
    if (!arrival.unicast) {
        LimitsAccess access(book);
        ++access.limits.drops.not_unicast;
        access.limits.dropped_report.add();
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
    const TtlTos arrived = get_ttl_tos(&receipt);
    const uint32_t number = reply_number(book, stamp_request_seq(request), source, arrival, now);
    const StampReflection reflection = {number, receipt.arrival.time, error_estimate, arrived.ttl};
    const std::size_t reply_length = build_stamp_reply(request, length, reflection, reply);
    build_reply_control(arrival, source, arrived.tos, control);
    return reply_length;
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

void stamp_end_sessions(StampBook &book, StampTime now) {
    if (book.sessions) {
        book.sessions->end_all([&](const StampSession &session) { session_end(book, session, now); });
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

void stamp_stop(StampBook &book, StampTime now) {
    stamp_end_sessions(book, now);
    stamp_final_summaries(book);
}

unique_fd open_stamp_socket(int family, uint16_t port, bool reuse_port) {
    unique_fd fd(socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        perror("Error opening the STAMP socket");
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
    if (!bind_service_port(fd.get(), family, port, "Error on binding the STAMP socket", "UDP")) {
        return {};
    }
    request_ttl_tos(fd.get());
    if (!request_arrival_address(fd.get())) {
        perror("Error asking for the destination address of STAMP datagrams");
        return {};
    }
    request_receive_time(fd.get());
    return fd;
}

void serve_stamp_socket(StampReflector &reflector, StampTime now) {
    TestReceiveBatch &batch = g_stamp_batch;
    const int received = batch.receive(reflector.socket.get(), &reflector.control_warning);
    if (received < 0) {
        perror("Failed to receive STAMP datagrams");
        return;
    }
    const uint16_t error_estimate = current_error_estimate();
    for (int i = 0; i < received; i++) {
        const std::size_t length = take_stamp_datagram(reflector.book, batch.receipt(i), batch.length(i),
                                                       batch.source(i), error_estimate, now, &g_stamp_reply,
                                                       &g_stamp_control);
        if (length == 0) {
            continue;
        }
        // T3 is the last field filled, right before this reply's own send.
        set_stamp_send_time(&g_stamp_reply, get_timestamp());
        if (send_reply(reflector.socket.get(), g_stamp_reply.octets, length, batch.source(i), g_stamp_control) < 0 &&
            LimitsAccess(reflector.book).limits.send_failures.admit(now)) {
            const int saved = errno;
            char text[kAddressTextLength];
            address_text(batch.source(i), text);
            fprintf(reflector.book.log, "[%s] Failed to send STAMP reply: %s\n", text, strerror(saved));
        }
    }
}

StampTime stamp_time_of(uint64_t steady_usec) { return StampTime(std::chrono::microseconds(steady_usec)); }

uint64_t steady_usec_of(StampTime time) {
    const auto since = time.time_since_epoch();
    const auto usec = std::chrono::ceil<std::chrono::microseconds>(since);
    return usec.count() < 0 ? 0 : static_cast<uint64_t>(usec.count());
}
