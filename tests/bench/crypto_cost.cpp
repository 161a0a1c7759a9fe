/*
 * Times the reflector's crypto alone, with no sockets: one cipher seals 64 sender packets in
 * advance, then a second cipher opens them in turn and seals a reply to each. The elapsed time
 * over the packet count is the result, and any failed step ends the run with -1.
 */
#include "tests/bench/crypto_cost.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <vector>

#include "common/security/packet_auth.h"
#include "common/security/session_keys.h"
#include "common/security/token.h"

// packets has to be above zero, as it is the divisor, and length must fit both packet structs,
// which the spans cover.
double crypto_nsec_per_packet(uint32_t mode, std::size_t length, int packets) {
    SessionKeys control;
    const uint8_t sid[kSidLength] = {0xc0, 0, 2, 2, 0xea, 0x1b, 0x2c, 0x3e, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef};
    TestSessionCipher sender;
    TestSessionCipher reflector;
    if (!make_session_keys(&control) || !sender.init(sid, control) || !reflector.init(sid, control)) {
        return -1;
    }
    length = std::max(length, kReflectorAHeaderLength);
    // Sealed sender packets, made before the clock starts.
    constexpr int kDistinct = 64;
    std::vector<SenderAPacket> sealed(kDistinct);
    for (int i = 0; i < kDistinct; ++i) {
        sealed[i].seq_number = htonl(static_cast<uint32_t>(i));
        if (seal_sender_packet(sender, mode, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&sealed[i]), length)) !=
            TestPacketCheck::kOk) {
            return -1;
        }
    }
    SenderAPacket in{};
    ReflectorAPacket out{};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < packets; ++i) {
        in = sealed[static_cast<std::size_t>(i % kDistinct)];
        // Opening works in place, so each round uses a fresh copy; round 64 reuses sealed[0].
        if (open_sender_packet(reflector, mode, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&in), length)) !=
            TestPacketCheck::kOk) {
            return -1;
        }
        out.sender_seq_number = in.seq_number;
        if (seal_reflector_packet(reflector, mode, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&out), length)) !=
            TestPacketCheck::kOk) {
            return -1;
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // 100 ms for 200000 packets gives 500.
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / packets;
}
