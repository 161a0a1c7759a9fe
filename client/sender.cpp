#include "client/sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "client/interruptible_wait.h"
#include "client/mbz_offset.h"
#include "client/protected_sender.h"
#include "client/reflected_octets.h"
#include "client/stop_signal.h"
#include "common/address.h"
#include "common/datagram_receipt.h"
#include "common/error_estimate.h"
#include "common/security/packet_auth.h"
#include "common/timestamp.h"

namespace {

using std::chrono::steady_clock;

std::string clock_text(uint16_t estimate) {
    char text[64];
    snprintf(text, sizeof text, "%.3f ms (%s)", error_estimate_msec(estimate),
             error_estimate_synchronised(estimate) ? "synchronised" : "not synchronised");
    return text;
}

void build_twamp_packet(SenderUPacket *pack, uint32_t index, uint16_t, const SessionTarget &target) {
    build_test_packet(pack, index, target.entry.serveroct, mbz_offset_for(target.workmode));
}

PacketDelays read_twamp_reply(const ReflectorUPacket &reply, const TWAMPTimestamp &arrival) {
    return packet_delays(&arrival, &reply);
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

}  // namespace

const PacketSteps &twamp_format() {
    static constexpr PacketSteps format{build_twamp_packet, read_twamp_reply, false};
    return format;
}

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

void build_test_packet(SenderUPacket *pack, uint32_t index, uint16_t serveroct, uint8_t mbz_offset) {
    *pack = SenderUPacket{};
    pack->seq_number = htonl(index);
    pack->error_estimate = htons(current_error_estimate());
    // RFC 6038 section 4.1: the server octets follow the header (and the MBZ
    // octets of a symmetrical packet); they are carried as received.
    std::memcpy(pack->padding + mbz_offset, &serveroct, sizeof serveroct);
}

SessionSender::SessionSender(const SessionTarget &target, const ClientSettings &s)
    : target_(target),
      s_(s),
      engine_(engine_settings(s), steady_clock::now()),
      destination_(target.server),
      symmetric_offset_(test_packet_layout(target.workmode).symmetric_offset) {
    set_address_port(&destination_, htons(target.entry.port));
}

void SessionSender::send_next(PacedEngine::TimePoint now) {
    const twamp_test_info &e = target_.entry;
    const uint32_t index = engine_.next_sequence();
    target_.format.build(&pack_, index, s_.payload_len, target_);
    const PacketExtensions *extensions = target_.format.extensions;
    ssize_t result;
    if (extensions != nullptr && extensions->send != nullptr) {
        // It leaves pack_.time and pack_.error_estimate as the packet left with them.
        result = extensions->send(e.testfd.get(), &pack_, s_.payload_len, destination_, index);
    } else if (e.cipher != nullptr) {
        result = send_protected_packet(e.testfd.get(), *e.cipher, target_.workmode, &pack_, e.serveroct,
                                       symmetric_offset_, s_.payload_len, destination_);
    } else {
        pack_.time = get_timestamp();  // T1: the last field filled, right before the send
        result = sendto(e.testfd.get(), &pack_, s_.payload_len, 0, reinterpret_cast<const sockaddr *>(&destination_),
                        address_length(destination_.ss_family));
    }
    if (result <= 0) {
        perror("Error sending test packet");
        engine_.send_failed(now);
        return;
    }
    engine_.sent(now, SentPacket{pack_.time, pack_.error_estimate});
}

void SessionSender::receive(SenderStep *step) {
    const twamp_test_info &e = target_.entry;
    sockaddr_storage source{};
    reflection_ = ReflectorUPacket{};
    TestReceipt receipt;
    receipt.packet = &reflection_;
    receipt.source = reinterpret_cast<sockaddr *>(&source);
    receipt.source_length = sizeof source;
    const PacketExtensions *extensions = target_.format.extensions;
    if (extensions != nullptr && extensions->drain != nullptr) {
        extensions->drain();  // its error queue too makes the socket ready
    }
    int received = receive_test_packet(e.testfd.get(), &receipt, MSG_DONTWAIT, &control_warning_);
    const auto now = steady_clock::now();
    if (received < 0) {
        return;  // EAGAIN, EINTR, or an ICMP error queued on the socket: the deadlines decide
    }
    if (const auto refusal = datagram_refusal(received, source, target_.server, e.port)) {
        step->discards.push_back(*refusal);
        return;
    }
    // Checked on the octets as received: opening keeps only the header.
    const bool octets_differ = (target_.workmode & kModeReflectOctets) != 0 &&
                               !reflected_octets_match(&reflection_, static_cast<std::size_t>(received),
                                                       target_.workmode, e.serveroct);
    if (e.cipher != nullptr) {
        // Modes 2 and 4: only a datagram that verifies is a reflection.
        const ReflectorUPacket octets = reflection_;
        switch (open_reflection(*e.cipher, target_.workmode, &octets, received, &reflection_)) {
        case TestPacketCheck::kOk:
            break;
        case TestPacketCheck::kTooShort:
            step->discards.push_back(DiscardReason::kShort);
            return;
        default:
            step->discards.push_back(DiscardReason::kUnauthenticated);
            return;
        }
    }
    if (extensions != nullptr && extensions->open != nullptr && !extensions->open(&reflection_, &received)) {
        step->discards.push_back(DiscardReason::kUnauthenticated);
        return;
    }
    const TtlTos backward = get_ttl_tos(&receipt);
    ReflectionFigures figures;
    figures.reflector_number = ntohl(reflection_.seq_number);
    figures.sender_time = reflection_.sender_time;
    figures.receive_time = reflection_.receive_time;
    figures.send_time = reflection_.time;
    figures.delays = target_.format.read(reflection_, receipt.arrival.time);
    figures.forward_ttl = reflection_.sender_ttl;
    figures.forward_tos = reflection_.sender_tos;
    figures.backward_ttl = backward.ttl;
    figures.backward_tos = backward.tos;
    figures.reflector_estimate = reflection_.error_estimate;
    figures.reflected_octets_differ = octets_differ;
    const uint32_t sequence = ntohl(reflection_.sender_seq_number);
    const ReflectionMatch arrival = engine_.arrive(sequence, figures, now);
    if (arrival != ReflectionMatch::kMatched) {
        step->discards.push_back(discard_of(arrival));
    } else if (extensions != nullptr && extensions->matched != nullptr) {
        const auto *octets = reinterpret_cast<const uint8_t *>(&reflection_);
        kept_replies_[sequence].assign(octets, octets + received);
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
        send_next(now);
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
    while (const auto outcome = engine_.next_outcome()) {
        step.outcomes.push_back(*outcome);
        if (const auto kept = kept_replies_.find(outcome->sequence); kept != kept_replies_.end()) {
            step.replies.push_back(MatchedReply{outcome->sequence, std::move(kept->second)});
            kept_replies_.erase(kept);
        }
    }
    if (step.end == StepEnd::kGoOn && engine_.done()) {
        step.end = StepEnd::kFinished;
    }
    return step;
}
