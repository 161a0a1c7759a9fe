// Any datagram, of any length, in any mode, checked as a sender packet (the
// reflector's side) or as a reflection (the client's side). Beside that, the
// same octets taken as plaintext must come back unchanged after sealing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/security/mode_choice.h"
#include "common/security/packet_auth.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr uint32_t kModes[] = {kModeUnauthenticated, kModeAuthenticated, kModeEncrypted, kModeHybrid};

// One cipher serves the whole fuzzing run: the static outlives each call, and the keys are filled
// in only while ready() is false. The keys are counting octets, 0x20, 0x21 and so on for AES and
// 0x30 upwards for HMAC, so every run derives the same state and a saved input replays alike.
TestSessionCipher &session_cipher() {
    static TestSessionCipher cipher;
    if (!cipher.ready()) {
        // The control keys of the constructed vectors, so seeds verify.
        SessionKeys keys;
        for (std::size_t i = 0; i < keys.aes.size(); ++i) {
            keys.aes.data()[i] = static_cast<uint8_t>(0x20 + i);
        }
        for (std::size_t i = 0; i < keys.hmac.size(); ++i) {
            keys.hmac.data()[i] = static_cast<uint8_t>(0x30 + i);
        }
        const uint8_t sid[kSidLength] = {0xc0, 0, 2, 2, 0xea, 0x1b, 0x2c, 0x3e, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef};
        cipher.init(sid, keys);
    }
    return cipher;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    TestSessionCipher &cipher = session_cipher();
    FuzzInput input(data, size);
    const uint8_t flags = input.byte();
    // The low two bits pick the base mode and the high four land on bits 6 to 9 of the mode word.
    // With flags 0x52, index 2 gives kModeEncrypted and 0x50 << 2 adds 0x140.
    const uint32_t workmode = kModes[flags & 3] | (static_cast<uint32_t>(flags & 0xF0) << 2);
    const bool reflector = (flags & 4) != 0;
    std::vector<uint8_t> packet = input.take(kMaxTestPacket);
    const std::vector<uint8_t> plain = packet;

    // The result is dropped because arbitrary octets may well be refused. Opening may change the
    // packet in place, so the round trip below starts again from the copy.
    if (reflector) {
        open_reflector_packet(cipher, workmode, packet);
    } else {
        open_sender_packet(cipher, workmode, packet);
    }

    packet = plain;
    const TestPacketCheck sealed =
        reflector ? seal_reflector_packet(cipher, workmode, packet) : seal_sender_packet(cipher, workmode, packet);
    if (sealed != TestPacketCheck::kOk) {
        return 0;
    }
    const TestPacketCheck opened =
        reflector ? open_reflector_packet(cipher, workmode, packet) : open_sender_packet(cipher, workmode, packet);
    // In protected modes sealing puts the HMAC at this offset, so those kHmacLength octets are
    // left out of the comparison and the octets on either side must match. The subtraction in the
    // last length relies on a successful seal meaning that the packet reaches past its HMAC.
    const std::size_t hmac_at = reflector ? 96 : 32;
    const bool kept = test_packets_protected(workmode)
                          ? std::memcmp(packet.data(), plain.data(), hmac_at) == 0 &&
                                std::memcmp(packet.data() + hmac_at + kHmacLength, plain.data() + hmac_at + kHmacLength,
                                            packet.size() - hmac_at - kHmacLength) == 0
                          : packet == plain;
    if (opened != TestPacketCheck::kOk || !kept) {
        __builtin_trap();
    }
    return 0;
}
