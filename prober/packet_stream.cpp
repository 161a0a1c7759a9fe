#include "prober/packet_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "common/address.h"
#include "common/socket_options.h"
#include "prober/datagram_receive.h"

namespace {

using Clock = EventLoop::Clock;

constexpr uint8_t kTestTtl = 255;
// Datagrams taken from one socket per readiness, so that one busy target
// cannot starve the others; the rest waits for the next pass.
constexpr int kReceiveBatch = 32;

}  // namespace

unique_fd open_test_socket(int family, uint8_t tos) {
    unique_fd socket_fd(socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_fd.valid()) {
        return socket_fd;
    }
    const sockaddr_storage local = wildcard_address(family, 0);
    if (bind(socket_fd.get(), reinterpret_cast<const sockaddr *>(&local), address_length(family)) != 0) {
        socket_fd.reset();
        return socket_fd;
    }
    set_socket_option(socket_fd.get(), kTestTtl);
    set_socket_tos(socket_fd.get(), tos);
    request_ttl_tos(socket_fd.get());
    request_receive_time(socket_fd.get());
    return socket_fd;
}

PacketStream::PacketStream(EventLoop &loop, unique_fd socket, StreamSettings settings, StreamSink &sink,
                       Clock::time_point first_send)
    : loop_(loop),
      socket_(std::move(socket)),
      settings_(std::move(settings)),
      sink_(sink),
      engine_(settings_.engine, first_send) {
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
    const ssize_t result = send_test_packet(socket_.get(), settings_.format, settings_.cipher.get(),
                                            engine_.next_sequence(), settings_.destination, &sent);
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

void PacketStream::on_readable() {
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
        ReflectorUPacket view;
        switch (read_reflection(settings_.format, settings_.cipher.get(), datagram.octets, datagram.length, &view)) {
        case ReadResult::kOk:
            break;
        case ReadResult::kShort:
            sink_.datagram_discarded(DiscardReason::kShort);
            continue;
        case ReadResult::kUnauthenticated:
            sink_.datagram_discarded(DiscardReason::kUnauthenticated);
            continue;
        }
        const ReflectionFigures figures =
            reflection_figures(settings_.format, view, datagram.time, datagram.ttl, datagram.tos);
        const ReflectionMatch arrival = engine_.arrive(ntohl(view.sender_seq_number), figures, now);
        if (arrival != ReflectionMatch::kMatched) {
            sink_.arrival_refused(arrival);
        }
        settle(now);
    }
    arm();
}
