/*
 * Seals and opens control messages in place, using one cipher chain and one running HMAC per
 * direction, both of which carry state from call to call. Messages must therefore pass through in
 * wire order, each exactly once. The sender feeds plaintext to the HMAC before encrypting, the
 * receiver after decrypting. A cryptographic failure while sealing or opening marks the stream
 * broken until it is started again.
 */
#include "common/security/control_stream.h"

namespace {

constexpr std::size_t kServerStartStream = 32;  // first octet of ServerStart in the stream

// The minimum leaves one block of content before the 16-octet HMAC. A 40-octet message is refused,
// since 40 % 16 is 8 and the cipher takes whole blocks only.
bool whole_message(std::span<const uint8_t> message) {
    return message.size() >= kShortestControlMessage && message.size() % kAesBlock == 0;
}

std::span<uint8_t, kAesBlock> server_start_block(ServerStart *start) {
    return std::span<uint8_t, kAesBlock>(reinterpret_cast<uint8_t *>(start) + kServerStartStream, kAesBlock);
}

}  // namespace

ControlCheck ControlDirection::start_stream(const SessionKeys &keys, std::span<const uint8_t, kAesBlock> iv,
                                         AesCipher::Direction direction) {
    broken_ = false;
    if (!cipher_.init(AesCipher::Chaining::kCbc, direction, keys.aes.span(), iv) ||
        !hmac_.set_key(keys.hmac.span())) {
        broken_ = true;
        return ControlCheck::kCryptoFailure;
    }
    started_ = true;
    return ControlCheck::kOk;
}

ControlCheck ControlSender::fail(ControlCheck why) {
    broken_ = true;
    return why;
}

ControlCheck ControlSender::start(const SessionKeys &keys, std::span<const uint8_t, kAesBlock> iv) {
    return start_stream(keys, iv, AesCipher::Direction::kEncrypt);
}

ControlCheck ControlSender::seal_server_start(ServerStart *start) {
    if (!started_ || start->Accept != kOK) {
        return ControlCheck::kOk;
    }
    if (broken_) {
        return ControlCheck::kBroken;
    }
    const std::span<uint8_t, kAesBlock> block = server_start_block(start);
    // The HMAC must read the block before encryption overwrites it. It is updated but not
    // finished, so the next seal covers this block too.
    if (!hmac_.update(block) || !cipher_.apply_in_place(block)) {
        return fail(ControlCheck::kCryptoFailure);
    }
    return ControlCheck::kOk;
}

ControlCheck ControlSender::seal(std::span<uint8_t> message) {
    if (!started_) {
        return ControlCheck::kOk;
    }
    if (broken_) {
        return ControlCheck::kBroken;
    }
    if (!whole_message(message)) {
        // Refused before the HMAC or the cipher is touched, so the stream stays usable; the
        // receiver treats a bad length as fatal.
        return ControlCheck::kBadLength;
    }
    const std::size_t body = message.size() - kHmacLength;
    // For a 48-octet message the HMAC covers octets 0-31 after any pending input and lands in
    // octets 32-47; then all 48 are encrypted.
    if (!hmac_.compute(message.first(body), std::span<uint8_t, kHmacLength>(message.data() + body, kHmacLength)) ||
        !cipher_.apply_in_place(message)) {
        return fail(ControlCheck::kCryptoFailure);
    }
    return ControlCheck::kOk;
}

ControlCheck ControlReceiver::fail(ControlCheck why) {
    broken_ = true;
    first_open_ = false;
    return why;
}

ControlCheck ControlReceiver::start(const SessionKeys &keys, std::span<const uint8_t, kAesBlock> iv) {
    first_open_ = false;
    return start_stream(keys, iv, AesCipher::Direction::kDecrypt);
}

ControlCheck ControlReceiver::open_server_start(ServerStart *start) {
    if (!started_ || start->Accept != kOK) {
        return ControlCheck::kOk;
    }
    if (broken_) {
        return ControlCheck::kBroken;
    }
    // A message is half open here, so the next ciphertext in the chain is its second block, not a
    // ServerStart.
    if (first_open_) {
        return fail(ControlCheck::kOutOfOrder);
    }
    const std::span<uint8_t, kAesBlock> block = server_start_block(start);
    if (!cipher_.apply_in_place(block) || !hmac_.update(block)) {
        return fail(ControlCheck::kCryptoFailure);
    }
    return ControlCheck::kOk;
}

ControlCheck ControlReceiver::open_first_block(std::span<uint8_t, kAesBlock> block) {
    if (!started_) {
        return ControlCheck::kOk;
    }
    if (broken_) {
        return ControlCheck::kBroken;
    }
    if (first_open_) {
        return fail(ControlCheck::kOutOfOrder);
    }
    // The block enters the HMAC here, once decrypted, so open_rest must not feed it again.
    if (!cipher_.apply_in_place(block) || !hmac_.update(block)) {
        return fail(ControlCheck::kCryptoFailure);
    }
    first_open_ = true;
    return ControlCheck::kOk;
}

ControlCheck ControlReceiver::open_rest(std::span<uint8_t> message) {
    if (!started_) {
        return ControlCheck::kOk;
    }
    if (broken_) {
        return ControlCheck::kBroken;
    }
    if (!first_open_) {
        return fail(ControlCheck::kOutOfOrder);
    }
    if (!whole_message(message)) {
        return fail(ControlCheck::kBadLength);
    }
    first_open_ = false;
    const std::size_t body = message.size() - kHmacLength;
    uint8_t expected[kHmacLength];
    // For a 48-octet message this decrypts octets 16-47, adds octets 16-31 to the HMAC and leaves
    // 32-47 to compare. For a 32-octet message the added span is empty, and the HMAC rests on the
    // first block and any earlier pending input.
    if (!cipher_.apply_in_place(message.subspan(kAesBlock)) ||
        !hmac_.compute(message.subspan(kAesBlock, body - kAesBlock), expected)) {
        return fail(ControlCheck::kCryptoFailure);
    }
    if (!equal_in_constant_time(expected, message.subspan(body))) {
        return fail(ControlCheck::kBadHmac);
    }
    return ControlCheck::kOk;
}

ControlCheck ControlReceiver::open(std::span<uint8_t> message) {
    if (!started_) {
        return ControlCheck::kOk;
    }
    // Checked before first<kAesBlock>() below, which requires at least that many octets.
    if (!whole_message(message)) {
        return fail(ControlCheck::kBadLength);
    }
    const ControlCheck first = open_first_block(message.first<kAesBlock>());
    return first == ControlCheck::kOk ? open_rest(message) : first;
}
