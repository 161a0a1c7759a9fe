// Any datagrams arriving at a session's test socket, each taken through the
// matching, the loss accounting, the metric line and the statistics exactly
// as the sender takes a received datagram.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "client/loss_accounting.h"
#include "client/sender.h"
#include "client/session_record.h"
#include "client/statistics.h"
#include "common/metrics.h"
#include "common/timestamp.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr uint16_t kServerPort = 20000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    FuzzInput input(data, size);
    verbose = input.byte() & 1;
    const uint32_t workmode = input.u16() & 0x1FF;
    const sockaddr_storage server = ipv4_address(INADDR_LOOPBACK, kServerPort);
    LossCounts counts;
    RoundTripStatistics stats(verbose != 0);
    SessionRecord record(false);
    uint32_t index = 0;
    while (!input.empty()) {
        // Per step: either the wait for packet `index` ends without a match,
        // or a datagram arrives (its origin, length and octets).
        const uint8_t step = input.byte();
        if ((step & 1) == 0) {
            count_lost(&counts);
            ++index;
            continue;
        }
        const sockaddr_storage source =
            ipv4_address(step & 2 ? INADDR_LOOPBACK : INADDR_LOOPBACK + 1, step & 4 ? kServerPort : 30000);
        const std::size_t length = input.u16() % (kMaxTestPacket + 1);
        ReflectorUPacket packet;
        std::memset(&packet, 0, sizeof packet);
        const auto octets = input.take(length);
        if (!octets.empty()) {
            std::memcpy(&packet, octets.data(), octets.size());
        }
        if (!is_reflection_of(packet, static_cast<int>(octets.size()), source, index, server, kServerPort)) {
            count_discard(packet, static_cast<int>(octets.size()), source, index, server, kServerPort, record.window,
                          &record.discards);
            continue;  // discarded: not counted
        }
        count_reflection(&counts, index, ntohl(packet.seq_number));
        TWAMPTimestamp received = get_timestamp();
        const uint64_t rtd = print_metrics(30000, kServerPort, 0, step, step, &received, &packet,
                                           static_cast<Mode>(workmode));
        stats.add(index, static_cast<double>(rtd) / 1000.0);
        record.add_reflection(index, packet, packet_delays(&received, &packet), TtlTos{step, step}, packet.error_estimate);
        ++index;
        // No count may ever wrap: the losses of a span are packets of it.
        if (counts.fw_lost_msg > counts.rt_msg || counts.sw_lost_msg > counts.rt_msg - counts.fw_lost_msg) {
            __builtin_trap();
        }
    }
    session_loss_report(counts, index + 1);
    latency_line(stats);
    jitter_line(stats);
    debug_metrics_lines(stats);
    for (double percent : {1.0, 50.0, 99.0}) {
        const double p = record.rtt_usec.percentile(percent);
        if (record.matched() != 0 && (p < static_cast<double>(record.rtt_usec.min()) ||
                                      p > static_cast<double>(record.rtt_usec.max()))) {
            __builtin_trap();  // a percentile lies within the figures seen
        }
    }
    return 0;
}
