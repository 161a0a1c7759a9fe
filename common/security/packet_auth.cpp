#include "common/security/packet_auth.h"

#include <optional>

#include "common/security/mode_choice.h"

namespace {

// Unauthenticated formats: 41 = 14 + 27 without DSCP-ECN, 42 = 14 + 28 with
// it (RFC 6038 section 4.2, RFC 5357 section 4.2.1).
constexpr std::size_t kSymmetricalPadding = kMinReflection - kSenderHeaderLength;
constexpr std::size_t kSymmetricalDscpEcnPadding = kSymmetricalPadding + 1;
// Modes 2 and 4: 112 - 48 (erratum 5045 on RFC 5357 section 4.2.1).
constexpr std::size_t kSymmetricalAPadding = kReflectorAHeaderLength - kSenderAHeaderLength;

struct Format {
    std::size_t header;     // shortest packet of this kind
    std::size_t hmac;       // offset of the HMAC field
    std::size_t encrypted;  // octets encrypted in mode 4 (block 0 only in mode 2)
};
constexpr Format kSender = {kSenderAHeaderLength, 32, 32};
constexpr Format kReflector = {kReflectorAHeaderLength, 96, 96};

std::size_t protected_length(const Format &format, uint32_t workmode) {
    return (workmode & kModeEncrypted) ? format.encrypted : kAesBlock;
}

AesCipher &packet_cipher(TestSessionCipher &cipher, uint32_t workmode, AesCipher::Direction direction) {
    return (workmode & kModeEncrypted) ? cipher.cbc(direction) : cipher.ecb(direction);
}

// Mode 4 restarts the CBC chain with a zero IV for every packet, so loss and
// reordering do not matter (RFC 4656 section 4.1.2).
bool run_cipher(TestSessionCipher &cipher, uint32_t workmode, AesCipher::Direction direction,
                std::span<uint8_t> octets) {
    AesCipher &aes = packet_cipher(cipher, workmode, direction);
    if ((workmode & kModeEncrypted) && !aes.restart(kZeroBlock)) {
        return false;
    }
    return aes.apply_in_place(octets);
}

// The result when there is nothing to seal or open: a mode without
// protected test packets, no keys, or a packet too short for its header.
std::optional<TestPacketCheck> nothing_to_do(const Format &format, const TestSessionCipher &cipher,
                                             uint32_t workmode, std::span<const uint8_t> packet) {
    if (!test_packets_protected(workmode)) {
        return TestPacketCheck::kOk;
    }
    if (!cipher.ready()) {
        return TestPacketCheck::kNoKeys;
    }
    if (packet.size() < format.header) {
        return TestPacketCheck::kTooShort;
    }
    return std::nullopt;
}

TestPacketCheck seal(const Format &format, TestSessionCipher &cipher, uint32_t workmode, std::span<uint8_t> packet) {
    if (const std::optional<TestPacketCheck> done = nothing_to_do(format, cipher, workmode, packet)) {
        return *done;
    }
    const std::span<uint8_t> body = packet.first(protected_length(format, workmode));
    const std::span<uint8_t, kHmacLength> hmac(packet.data() + format.hmac, kHmacLength);
    if (!cipher.hmac().compute(body, hmac) || !run_cipher(cipher, workmode, AesCipher::Direction::kEncrypt, body)) {
        return TestPacketCheck::kCryptoFailure;
    }
    return TestPacketCheck::kOk;
}

TestPacketCheck open(const Format &format, TestSessionCipher &cipher, uint32_t workmode, std::span<uint8_t> packet) {
    if (const std::optional<TestPacketCheck> done = nothing_to_do(format, cipher, workmode, packet)) {
        return *done;
    }
    const std::span<uint8_t> body = packet.first(protected_length(format, workmode));
    uint8_t expected[kHmacLength];
    if (!run_cipher(cipher, workmode, AesCipher::Direction::kDecrypt, body) ||
        !cipher.hmac().compute(body, expected)) {
        return TestPacketCheck::kCryptoFailure;
    }
    return equal_in_constant_time(expected, packet.subspan(format.hmac, kHmacLength)) ? TestPacketCheck::kOk
                                                                                       : TestPacketCheck::kBadHmac;
}

}  // namespace

TestPacketLayout test_packet_layout(uint32_t workmode) {
    const bool symmetrical = (workmode & KModeSymmetrical) != 0;
    if (test_packets_protected(workmode)) {
        // The DSCP-ECN octet fits in the reflector header's MBZ, so the
        // protected reflector header stays 112 octets.
        return {kSenderAHeaderLength, kReflectorAHeaderLength, kReflectorAHeaderLength,
                symmetrical ? kSymmetricalAPadding : 0, kReflectorAHeaderLength};
    }
    std::size_t offset = 0;
    if (symmetrical) {
        offset = (workmode & kModeDSCPECN) ? kSymmetricalDscpEcnPadding : kSymmetricalPadding;
    }
    const std::size_t reflected_at = (workmode & kModeDSCPECN) ? kMinReflection + 1 : kMinReflection;
    return {kSenderHeaderLength, kMinReflection, kMinReflection, offset, reflected_at};
}

TestPacketCheck seal_sender_packet(TestSessionCipher &cipher, uint32_t workmode, std::span<uint8_t> packet) {
    return seal(kSender, cipher, workmode, packet);
}

TestPacketCheck open_sender_packet(TestSessionCipher &cipher, uint32_t workmode, std::span<uint8_t> packet) {
    return open(kSender, cipher, workmode, packet);
}

TestPacketCheck seal_reflector_packet(TestSessionCipher &cipher, uint32_t workmode, std::span<uint8_t> packet) {
    return seal(kReflector, cipher, workmode, packet);
}

TestPacketCheck open_reflector_packet(TestSessionCipher &cipher, uint32_t workmode, std::span<uint8_t> packet) {
    return open(kReflector, cipher, workmode, packet);
}
