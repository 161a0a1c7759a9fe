// The reflector's pure step without sockets: any received octets, TTL, TOS,
// counters and mode. The reflection carries only the sender's header, is at
// least 41 and at most 1472 octets, and the counts never wrap.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "server/reflection.h"

// Feeds one packet after another to make_reflection, passing the counters each call returns to the
// next one, and traps as soon as an invariant fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    FuzzInput input(data, size);
    ReflectorCounters counters;
    counters.seq_nb = static_cast<uint32_t>(input.u16()) << 16 | input.u16();
    const uint32_t mode = input.u16() & 0x1FF;
    while (!input.empty()) {
        const TtlTos arrived = {input.byte(), input.byte()};
        // Lengths run from 14 to 14 + kMaxTestPacket + 99, so that packets longer than the
        // reflector may send are tried too.
        const std::vector<uint8_t> octets = input.take(14 + input.u16() % (kMaxTestPacket + 100));
        if (octets.size() < kSenderHeaderLength) {
            break;
        }
        SenderUPacket packet{};
        // The packet starts zeroed, so the fields a short datagram does not reach read as zero.
        std::memcpy(&packet, octets.data(), std::min(octets.size(), sizeof packet));
        const TWAMPTimestamp t2 = {htonl(1), htonl(2)};
        const Reflection r = make_reflection(packet, octets.size(), arrived, t2, 0x8001, counters, mode);
        // Above 40 received octets the length is exact: 500 stays 500 and anything over
        // kMaxTestPacket is cut to it. At 40 or fewer only the range is checked.
        const bool length_ok = r.length >= kMinReflection && r.length <= kMaxTestPacket &&
                               (octets.size() <= 40 || r.length == std::min(octets.size(), kMaxTestPacket));
        const bool header_ok = r.packet.sender_seq_number == packet.seq_number && r.packet.time.integer == 0 &&
                               ntohl(r.packet.seq_number) == counters.seq_nb &&
                               r.counters.seq_nb == counters.seq_nb + 1;
        bool padding_zero = true;
        for (const uint8_t octet : r.packet.padding) {
            padding_zero = padding_zero && octet == 0;
        }
        // At least one counted message must not be lost: fw_msg of 5 allows at most 4 lost. The
        // max with 1 makes a count of 0 demand 0 lost.
        if (!length_ok || !header_ok || !padding_zero || r.counters.fw_lst_msg >= std::max(r.counters.fw_msg, 1u) ||
            r.first_packet != (counters.fw_msg == 0)) {
            __builtin_trap();
        }
        counters = r.counters;
    }
    return 0;
}
