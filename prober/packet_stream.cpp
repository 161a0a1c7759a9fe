#include "prober/packet_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/address.h"
#include "common/error_estimate.h"
#include "common/timestamp.h"
#include "common/sender/packet_send.h"
#include "prober/datagram_receive.h"

namespace {

using Clock = EventLoop::Clock;

// Datagrams taken from one socket per readiness, so that one busy target
// cannot starve the others; the rest waits for the next pass.
constexpr int kReceiveBatch = 32;
// Error-queue entries taken per readiness.
constexpr std::size_t kErrorBatch = 8;

// More sends than can be in flight (the timeout over the interval), so that
// a packet's send is still known when its reply comes.
std::size_t sends_kept(const PacedEngine::Settings &engine) {
    constexpr std::size_t kFewest = 16;
    const auto interval = std::max(engine.interval, PacedEngine::Duration(1));
    return std::max<std::size_t>(kFewest, static_cast<std::size_t>(engine.timeout / interval) + 2);
}

// The address and port the packets to `destination` leave `socket` with:
// the address it is bound to, else the kernel's choice of source address
// (a connected probe socket asks it), and the socket's port.
sockaddr_storage local_source(int socket, const sockaddr_storage &destination) {
    sockaddr_storage local = {};
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length) == 0 &&
        !same_host(local, wildcard_address(local.ss_family, 0))) {
        return local;
    }
    local = {};
    length = sizeof local;
    const unique_fd probe(::socket(destination.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe.valid() ||
        connect(probe.get(), reinterpret_cast<const sockaddr *>(&destination), address_length(destination.ss_family)) !=
            0 ||
        getsockname(probe.get(), reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        return {};
    }
    set_address_port(&local, socket_local_port(socket));
    return local;
}

// RFC 8972 section 4.5: what left and what arrived each way between two
// replies' counters, modulo 2^32.
uint32_t lost_between(uint32_t sent_before, uint32_t sent_after, uint32_t arrived_before, uint32_t arrived_after) {
    const uint32_t sent = sent_after - sent_before;
    const uint32_t arrived = arrived_after - arrived_before;
    return arrived > sent ? 0 : sent - arrived;
}

}  // namespace

PacketStream::PacketStream(EventLoop &loop, unique_fd socket, StreamSettings settings, StreamSink &sink,
                       Clock::time_point first_send)
    : loop_(loop),
      socket_(std::move(socket)),
      settings_(std::move(settings)),
      sink_(sink),
      engine_(settings_.engine, first_send),
      codec_(std::make_unique<PacketCodec>(settings_.format, settings_.cipher.get(), settings_.stamp_key.get())),
      times_(sends_kept(settings_.engine)) {
    // ICMP errors to the socket's error queue, so that a closed port or an
    // unreachable host is known when it is reported. Without them the
    // packets are lost at their deadlines as before.
    request_icmp_errors(socket_.get(), settings_.destination.ss_family);
    times_.start(socket_.get());
    if (settings_.format.stamp.location) {
        local_source_ = local_source(socket_.get(), settings_.destination);
    }
    // The error queue's transmit times and ICMP errors make the socket
    // ready too (EPOLLERR); on_readable empties it first.
    loop_.watch(socket_.get(), EPOLLIN, [this](uint32_t) { on_readable(); });
    arm();
}

PacketStream::~PacketStream() {
    loop_.unwatch(socket_.get());
    if (timer_) {
        loop_.cancel(*timer_);
    }
}

uint16_t PacketStream::local_port() const { return ntohs(socket_local_port(socket_.get())); }

void PacketStream::arm() {
    const std::optional<Clock::time_point> wake = engine_.next_wake();
    if (wake == armed_for_) {
        return;
    }
    if (timer_) {
        loop_.cancel(*timer_);
        timer_.reset();
    }
    armed_for_ = wake;
    if (wake) {
        timer_ = loop_.add_timer(*wake, [this] {
            timer_.reset();
            armed_for_.reset();
            on_timer();
        });
    }
}

void PacketStream::on_timer() {
    const Clock::time_point now = Clock::now();
    send_due(now);
    engine_.expire(Clock::now());
    settle(now);
    arm();
}

void PacketStream::send_due(Clock::time_point now) {
    const std::optional<Clock::time_point> due = engine_.next_send();
    if (!due || *due > now) {
        return;
    }
    SentPacket sent;
    const Clock::time_point leaving = Clock::now();
    const ssize_t result =
        send_test_packet(socket_.get(), *codec_, engine_.next_sequence(), settings_.destination, &times_, &sent);
    if (result <= 0) {
        engine_.send_failed(leaving);
        return;
    }
    engine_.sent(leaving, sent);
    sink_.packet_sent(std::chrono::duration<double>(leaving - *due).count());
}

void PacketStream::settle(Clock::time_point now) {
    while (const std::optional<PacketOutcome> outcome = engine_.next_outcome()) {
        sink_.packet_settled(*outcome, now);
    }
}

void PacketStream::on_error_queue() {
    std::array<IcmpError, kErrorBatch> errors;
    const int taken = times_.take(socket_.get(), errors);
    for (int i = 0; i < taken; ++i) {
        const IcmpError &error = errors[static_cast<std::size_t>(i)];
        // Only what our packets to the reflector drew.
        if (same_host(error.destination, settings_.destination) &&
            address_port(error.destination) == address_port(settings_.destination)) {
            sink_.icmp_error(error);
        }
    }
}

void PacketStream::on_readable() {
    // First: each reply then finds its packet's transmit time (taken when
    // it was sent, before any reply could come), and an error queue that
    // made the socket ready is emptied, its ICMP errors reported.
    on_error_queue();
    const uint16_t reflector_port = address_port(settings_.destination);
    for (int i = 0; i < kReceiveBatch; ++i) {
        ReceivedDatagram datagram;
        if (receive_datagram(socket_.get(), &datagram) < 0) {
            // EAGAIN: drained. An ICMP error queued on the socket (port
            // unreachable) is read as ECONNREFUSED: nothing to count.
            if (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) {
                continue;
            }
            break;
        }
        const Clock::time_point now = Clock::now();
        if (!same_host(datagram.source, settings_.destination) || address_port(datagram.source) != reflector_port) {
            sink_.datagram_discarded(DiscardReason::kWrongSource);
            continue;
        }
        const ReplyReading reading =
            codec_->read(static_cast<const uint8_t *>(datagram.octets), static_cast<std::size_t>(std::max(datagram.length, 0)),
                         {datagram.time, datagram.ttl, datagram.tos}, &times_);
        switch (reading.check) {
        case ReplyCheck::kReflection:
            break;
        case ReplyCheck::kShort:
            sink_.datagram_discarded(DiscardReason::kShort);
            continue;
        case ReplyCheck::kUnauthenticated:
            sink_.datagram_discarded(DiscardReason::kUnauthenticated);
            continue;
        }
        const ReflectionMatch arrival = engine_.arrive(reading.sender_sequence, reading.figures, now);
        if (arrival != ReflectionMatch::kMatched) {
            sink_.arrival_refused(arrival);
        } else if (settings_.format.stamp.any_tlv()) {
            read_stamp_tlvs(reading, {datagram.time, datagram.ttl, datagram.tos});
        }
        settle(now);
    }
    arm();
}

void PacketStream::read_stamp_tlvs(const ReplyReading &reading, const ReplyArrival &arrival) {
    const StampReplyTlvs &tlvs = reading.tlvs;
    StampReplyFacts facts;
    if (tlvs.location == StampTlvStatus::kAnswered && tlvs.seen_sender.ss_family != AF_UNSPEC) {
        facts.seen_source = tlvs.seen_sender;
        facts.nat_detected = !same_host(tlvs.seen_sender, local_source_) ||
                             address_port(tlvs.seen_sender) != address_port(local_source_);
    }
    if (tlvs.cos == StampTlvStatus::kAnswered) {
        facts.forward_dscp = tlvs.cos_fields.dscp2;
        facts.backward_dscp = static_cast<uint8_t>(arrival.tos >> 2);
    }
    if (tlvs.direct == StampTlvStatus::kAnswered) {
        const StampDirectMeasurement &now = tlvs.counters;
        if (!first_counters_) {
            first_counters_ = now;
            counted_replies_ = 0;
        }
        const StampDirectMeasurement &first = *first_counters_;
        facts.direct_forward_lost = lost_between(first.s_txc, now.s_txc, first.r_rxc, now.r_rxc);
        facts.direct_backward_lost = lost_between(first.r_txc, now.r_txc, 0, counted_replies_);
        ++counted_replies_;
    }
    // The follow-up of the previous reply: in NTP format only (Z clear),
    // the time scale of our T4.
    const bool ntp = (ntohs(reading.figures.reflector_estimate) & kErrorEstimatePtp) == 0;
    if (tlvs.follow_up == StampTlvStatus::kAnswered && ntp && ntp_units(tlvs.follow_up_time) != 0 && previous_reply_ &&
        previous_reply_->first == tlvs.follow_up_seq) {
        const int64_t units = static_cast<int64_t>(ntp_units(previous_reply_->second) - ntp_units(tlvs.follow_up_time));
        facts.follow_up_backward_delay_seconds = static_cast<double>(units) / kTwoPow32;
    }
    previous_reply_ = std::pair{reading.figures.reflector_number, arrival.time};
    sink_.stamp_reply_read(facts);
}
