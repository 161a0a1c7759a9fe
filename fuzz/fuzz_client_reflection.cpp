// Any datagrams arriving at a session's test socket, each taken through the
// source and length checks, the engine's matching, the outcome's application
// to the session record (loss counts, statistics) and the metric line,
// exactly as the sender and the session loop take a received datagram.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "client/metric_line.h"
#include "client/sender.h"
#include "client/session_record.h"
#include "client/statistics.h"
#include "client/text_report.h"
#include "common/measure/paced_engine.h"
#include "common/metrics.h"
#include "common/timestamp.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr uint16_t kServerPort = 20000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    FuzzInput input(data, size);
    const bool verbose = (input.byte() & 1) != 0;
    const uint32_t workmode = input.u16() & 0x1FF;
    const sockaddr_storage server = ipv4_address(INADDR_LOOPBACK, kServerPort);
    // The histograms make a record too large for the stack.
    auto record = std::make_unique<SessionRecord>(verbose);
    const PacedEngine::Settings settings{(workmode & 1) ? PacedEngine::Pacing::kPaced : PacedEngine::Pacing::kStopAndWait,
                                         std::chrono::milliseconds(1), std::chrono::milliseconds(20), 0};
    std::chrono::steady_clock::time_point now{};
    PacedEngine engine(settings, now);
    while (!input.empty()) {
        // Per step: time passes (a send when one is due), or a datagram
        // arrives (its origin, length and octets).
        const uint8_t step = input.byte();
        if ((step & 1) == 0) {
            now += std::chrono::milliseconds(step >> 1);
            engine.expire(now);
            if (const auto due = engine.next_send(); due && *due <= now) {
                engine.sent(now, SentPacket{get_timestamp(), 0});
            }
        } else {
            const sockaddr_storage source =
                ipv4_address(step & 2 ? INADDR_LOOPBACK : INADDR_LOOPBACK + 1, step & 4 ? kServerPort : 30000);
            const std::size_t length = input.u16() % (kMaxTestPacket + 1);
            ReflectorUPacket packet;
            std::memset(&packet, 0, sizeof packet);
            const auto octets = input.take(length);
            if (!octets.empty()) {
                std::memcpy(&packet, octets.data(), octets.size());
            }
            if (const auto refusal = datagram_refusal(static_cast<int>(octets.size()), source, server, kServerPort)) {
                record->discards.add(*refusal);
                continue;
            }
            TWAMPTimestamp received = get_timestamp();
            ReflectionFigures figures;
            figures.reflector_number = ntohl(packet.seq_number);
            figures.sender_time = packet.sender_time;
            figures.receive_time = packet.receive_time;
            figures.send_time = packet.time;
            figures.delays = packet_delays(&received, &packet);
            figures.backward_ttl = step;
            if (engine.arrive(ntohl(packet.sender_seq_number), figures, now) != ReflectionMatch::kMatched) {
                continue;
            }
        }
        while (const auto outcome = engine.next_outcome()) {
            record->apply(*outcome);
            if (verbose && outcome->fate == PacketFate::kReflected) {
                metric_line(30000, kServerPort, 0, *outcome, static_cast<Mode>(workmode));
            }
        }
        // No count may ever wrap: the losses of a span are packets of it.
        const LossCounts &counts = record->counts;
        if (counts.fw_lost_msg > counts.rt_msg || counts.sw_lost_msg > counts.rt_msg - counts.fw_lost_msg ||
            engine.in_flight() > 21) {
            __builtin_trap();
        }
    }
    session_loss_lines(*record, record->completed());
    latency_line(record->stats);
    jitter_line(record->stats);
    debug_metrics_lines(record->stats);
    for (double percent : {1.0, 50.0, 99.0}) {
        const double p = record->rtt_usec.percentile(percent);
        if (record->matched() != 0 && (p < static_cast<double>(record->rtt_usec.min()) ||
                                       p > static_cast<double>(record->rtt_usec.max()))) {
            __builtin_trap();  // a percentile lies within the figures seen
        }
    }
    return 0;
}
