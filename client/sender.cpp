#include "client/sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "client/interruptible_wait.h"
#include "client/stop_signal.h"
#include "common/address.h"
#include "common/datagram_receipt.h"
#include "common/error_estimate.h"
#include "common/sender/packet_send.h"

namespace {

using std::chrono::steady_clock;

std::string clock_text(uint16_t estimate) {
    char text[64];
    snprintf(text, sizeof text, "%.3f ms (%s)", error_estimate_msec(estimate),
             error_estimate_synchronised(estimate) ? "synchronised" : "not synchronised");
    return text;
}

// More sends than a paced session can have in flight (its --timeout over its
// -i), so that a packet's send is still known when its reply comes.
std::size_t sends_kept(const ClientSettings &s) {
    constexpr std::size_t kFewest = 64;
    const uint64_t in_flight = s.interv_msg == 0 ? s.test_sessions_msg : s.timeout_msec / s.interv_msg + 2;
    return static_cast<std::size_t>(std::clamp<uint64_t>(in_flight, kFewest, 65536));
}

PacedEngine::Settings engine_settings(const ClientSettings &s) {
    PacedEngine::Settings settings;
    settings.pacing = s.paced ? PacedEngine::Pacing::kPaced : PacedEngine::Pacing::kStopAndWait;
    settings.interval = std::chrono::milliseconds(s.interv_msg);
    settings.timeout = std::chrono::milliseconds(s.timeout_msec);
    settings.count = s.test_sessions_msg;
    return settings;
}

DiscardReason discard_of(ReflectionMatch arrival) {
    switch (arrival) {
    case ReflectionMatch::kImplausible:
        return DiscardReason::kImplausible;
    case ReflectionMatch::kLate:
        return DiscardReason::kLate;
    case ReflectionMatch::kDuplicate:
        return DiscardReason::kDuplicate;
    case ReflectionMatch::kMatched:
    case ReflectionMatch::kUnknownSequence:
        break;
    }
    return DiscardReason::kUnknownSequence;
}

// The server closed or reset the control connection: a hang-up, an error,
// or the end of its stream (POLLRDHUP, which unread octets do not hide).
bool control_closed(short revents) { return (revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0; }

// ICMP errors taken from the error queue at a time.
constexpr int kIcmpErrorsPerTake = 16;

}  // namespace

// A null server estimate stands for a session without a match and prints "unknown (no reflection)"
// in place of a figure.
std::string clock_error_line(uint16_t local, const uint16_t *server) {
    // One-way delays mean something only when both clocks are synchronised.
    return "Clock error: local " + clock_text(local) + ", server " +
           (server != nullptr ? clock_text(*server) : std::string("unknown (no reflection)")) + "\n";
}

std::optional<DiscardReason> datagram_refusal(int length, const sockaddr_storage &source,
                                            const sockaddr_storage &server, uint16_t server_port) {
    if (!same_host(source, server) || ntohs(address_port(source)) != server_port) {
        return DiscardReason::kWrongSource;
    }
    if (length < static_cast<int>(kMinReflection)) {
        return DiscardReason::kShort;  // an empty datagram too
    }
    return std::nullopt;
}

PacketFormat session_packet_format(const SessionTarget &target, const ClientSettings &s) {
    PacketFormat format;
    format.protocol = target.protocol;
    format.workmode = target.workmode;
    format.length = s.payload_len;
    format.server_octets = target.entry.serveroct;
    if (target.protocol == Protocol::kStamp) {
        format.stamp = s.stamp_ext;
    }
    return format;
}

SessionSender::SessionSender(const SessionTarget &target, const ClientSettings &s)
    : target_(target),
      s_(s),
      engine_(engine_settings(s), steady_clock::now()),
      destination_(target.server),
      codec_(std::make_unique<PacketCodec>(session_packet_format(target, s), target.entry.cipher.get(),
                                           target.stamp_key)),
      times_(sends_kept(s)) {
    set_address_port(&destination_, htons(target.entry.port));
    times_.start(target.entry.testfd.get());
    // The ICMP errors the packets draw are read beside the transmit times.
    request_icmp_errors(target.entry.testfd.get(), target.server.ss_family);
}

void SessionSender::take_error_queue(SenderStep *step) {
    IcmpError errors[kIcmpErrorsPerTake];
    const int got = times_.take(target_.entry.testfd.get(), errors);
    step->icmp_errors.insert(step->icmp_errors.end(), errors, errors + got);
}

void SessionSender::send_next(PacedEngine::TimePoint now, SenderStep *step) {
    const int fd = target_.entry.testfd.get();
    // An ICMP error an earlier packet drew is also the socket's pending
    // error, which the next send would fail with: taking the queue takes it.
    take_error_queue(step);
    SentPacket sent;
    ssize_t result = send_test_packet(fd, *codec_, engine_.next_sequence(), destination_, &times_, &sent);
    if (result <= 0 && is_icmp_errno(errno)) {
        take_error_queue(step);  // one that came in between: this packet never left
        result = send_test_packet(fd, *codec_, engine_.next_sequence(), destination_, &times_, &sent);
    }
    if (result <= 0) {
        step->send_errors.push_back(errno);
        engine_.send_failed(now);
        return;
    }
    engine_.sent(now, sent);
}

void SessionSender::receive(SenderStep *step) {
    const twamp_test_info &e = target_.entry;
    sockaddr_storage source{};
    received_ = ReflectorUPacket{};
    TestReceipt receipt;
    receipt.packet = &received_;
    receipt.source = reinterpret_cast<sockaddr *>(&source);
    receipt.source_length = sizeof source;
    const int received = receive_test_packet(e.testfd.get(), &receipt, MSG_DONTWAIT, &control_warning_);
    const auto now = steady_clock::now();
    // After the receive, so that a reply finds its packet's transmit time;
    // whatever woke the wait: the error queue too makes the socket ready.
    take_error_queue(step);
    if (received < 0) {
        // EAGAIN, EINTR, or the pending copy of an ICMP error (ECONNREFUSED
        // after a port unreachable), which ends nothing: the deadlines decide.
        return;
    }
    if (const auto refusal = datagram_refusal(received, source, target_.server, e.port)) {
        step->discards.push_back(*refusal);
        return;
    }
    const TtlTos backward = get_ttl_tos(&receipt);
    const ReplyReading reading =
        codec_->read(reinterpret_cast<const uint8_t *>(&received_), static_cast<std::size_t>(received),
                     {receipt.arrival.time, backward.ttl, backward.tos}, &times_);
    any_reply_ = true;
    switch (reading.check) {
    case ReplyCheck::kReflection:
        break;
    case ReplyCheck::kShort:
        step->discards.push_back(DiscardReason::kShort);
        return;
    case ReplyCheck::kUnauthenticated:
        step->discards.push_back(DiscardReason::kUnauthenticated);
        return;
    }
    const ReflectionMatch arrival = engine_.arrive(reading.sender_sequence, reading.figures, now);
    if (arrival != ReflectionMatch::kMatched) {
        step->discards.push_back(discard_of(arrival));
    } else if (target_.protocol == Protocol::kStamp) {
        const StampExtensionSettings &ext = s_.stamp_ext;
        kept_replies_[reading.sender_sequence] =
            MatchedReply{reading.sender_sequence,
                         StampPacketFigures{reading.kernel_send_time, ext.ssid != 0 && reading.ssid != ext.ssid,
                                            reading.tlvs}};
    }
}

SenderStep SessionSender::step() {
    SenderStep step;
    if (stop_signal() != 0) {
        step.end = StepEnd::kStopped;
        return step;
    }
    const auto now = steady_clock::now();
    engine_.expire(now);
    if (const auto due = engine_.next_send(); due && *due <= now) {
        send_next(now, &step);
    } else if (const auto wake = engine_.next_wake()) {
        pollfd fds[2] = {{target_.entry.testfd.get(), POLLIN, 0}, {target_.control_fd, POLLRDHUP, 0}};
        const std::size_t count = target_.control_fd >= 0 ? 2 : 1;
        switch (wait_for_any(fds, count, *wake)) {
        case WaitResult::kStopped:
            step.end = StepEnd::kStopped;
            return step;
        case WaitResult::kReady:
            if (count == 2 && control_closed(fds[1].revents)) {
                step.end = StepEnd::kControlClosed;
            } else if (fds[0].revents != 0) {
                receive(&step);
            }
            break;
        case WaitResult::kTimedOut:
        case WaitResult::kFailed:
            break;
        }
        engine_.expire(steady_clock::now());
    }
    release_outcomes(&step);
    if (step.end == StepEnd::kGoOn && engine_.done()) {
        step.end = StepEnd::kFinished;
    }
    return step;
}

void SessionSender::release_outcomes(SenderStep *step) {
    while (const auto outcome = engine_.next_outcome()) {
        step->outcomes.push_back(*outcome);
        if (const auto kept = kept_replies_.find(outcome->sequence); kept != kept_replies_.end()) {
            step->replies.push_back(kept->second);
            kept_replies_.erase(kept);
        }
    }
}

SenderStep SessionSender::abandon() {
    SenderStep step;
    // Every deadline passed: the packets in flight are lost.
    engine_.expire(steady_clock::now() + std::chrono::milliseconds(s_.timeout_msec) + std::chrono::seconds(1));
    release_outcomes(&step);
    step.end = StepEnd::kFinished;
    return step;
}
