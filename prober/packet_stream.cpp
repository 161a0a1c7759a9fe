#include "prober/packet_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/address.h"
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
        }
        settle(now);
    }
    arm();
}
