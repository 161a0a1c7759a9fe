// Any datagrams arriving at a STAMP sender's socket: each goes through the
// matching, the loss accounting, the direction-split rule and the delay
// reading (NTP or PTP) exactly as the sender takes a received datagram.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "client/text_report.h"
#include "client/sender.h"
#include "client/session_record.h"
#include "common/sender/stamp_delays.h"
#include "common/error_estimate.h"
#include "common/stamp.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr uint16_t kStampServerPort = 862;

}  // namespace

// Each step octet settles or attempts one packet: an even one declares packet `index` lost, an odd
// one delivers a datagram that may answer it. Sequence numbers thus reach the record in order,
// each with one outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    FuzzInput input(data, size);
    const sockaddr_storage server = ipv4_address(INADDR_LOOPBACK, kStampServerPort);
    // The histograms make a record too large for the stack.
    auto record = std::make_unique<SessionRecord>(false);
    // Set before the first outcome, so that every apply call runs with the direction split
    // present.
    record->stamp_split.emplace();
    uint32_t index = 0;
    while (!input.empty()) {
        const uint8_t step = input.byte();
        PacketOutcome outcome;
        outcome.sequence = index;
        if ((step & 1) == 0) {
            outcome.fate = PacketFate::kLost;
            record->apply(outcome);
            ++index;
            continue;
        }
        // Bit 1 picks the address and bit 2 the port: step 7 comes from the server itself, step 5
        // from a wrong address, step 3 from a wrong port.
        const sockaddr_storage source =
            ipv4_address(step & 2 ? INADDR_LOOPBACK : INADDR_LOOPBACK + 1, step & 4 ? kStampServerPort : 30000);
        ReflectorUPacket packet;
        std::memset(&packet, 0, sizeof packet);
        const auto octets = input.take(input.u16() % (kMaxTestPacket + 1));
        if (!octets.empty()) {
            std::memcpy(&packet, octets.data(), octets.size());
        }
        // A refused or mismatched datagram leaves `index` alone, so the same packet can still be
        // answered or lost in a later step.
        if (datagram_refusal(static_cast<int>(octets.size()), source, server, kStampServerPort) ||
            ntohl(packet.sender_seq_number) != index) {
            continue;
        }
        // The arrival time comes from the input and not from the clock, so runs repeat exactly and
        // arrivals before the send time are tried too.
        TWAMPTimestamp t4;
        t4.integer = htonl(static_cast<uint32_t>(input.u16()) << 16 | input.u16());
        t4.fractional = htonl(static_cast<uint32_t>(input.u16()) << 16 | input.u16());
        const StampReplyDelays delays = stamp_reply_delays(packet, t4);
        const bool ptp = (ntohs(packet.error_estimate) & kErrorEstimatePtp) != 0;
        // One-way delays must be known exactly when the reflector's estimate lacks the PTP flag;
        // equality means the rule broke.
        if (delays.one_way_known == ptp) {
            __builtin_trap();
        }
        // As the session loop records it: one-way figures only when known.
        const PacketDelays usec = stamp_packet_delays(packet, t4);
        outcome.fate = PacketFate::kReflected;
        outcome.reflection.reflector_number = ntohl(packet.seq_number);
        outcome.reflection.delays = usec;
        outcome.reflection.reflector_estimate = packet.error_estimate;
        record->apply(outcome);
        // Both delay readings must agree, and the forward histogram can't hold more samples than
        // there were matched replies.
        if (usec.one_way_known != delays.one_way_known || record->fwd_usec.count() > record->matched()) {
            __builtin_trap();
        }
        ++index;
        const LossCounts &counts = record->counts;
        // The first test keeps the subtraction from going below zero: with 3 round-trip losses and
        // 2 forward, at most 1 may be on the way back.
        if (counts.fw_lost_msg > counts.rt_msg || counts.sw_lost_msg > counts.rt_msg - counts.fw_lost_msg) {
            __builtin_trap();
        }
    }
    session_loss_lines(*record, record->completed());
    return 0;
}
