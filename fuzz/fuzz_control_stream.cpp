// Any octets, cut into messages of any length, through the receiving side of
// a protected control stream: block by block as the server frames it, or
// whole as the client reads it, with or without the ServerStart block first.
// Beside that, each well-sized piece taken as plaintext must come back
// unchanged through a sender and receiver that share its keys.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/security/control_stream.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr int kMaxMessages = 32;

SessionKeys fixed_keys() {
    SessionKeys keys;
    for (std::size_t i = 0; i < keys.aes.size(); ++i) {
        keys.aes.data()[i] = static_cast<uint8_t>(0x20 + i);
    }
    for (std::size_t i = 0; i < keys.hmac.size(); ++i) {
        keys.hmac.data()[i] = static_cast<uint8_t>(0x30 + i);
    }
    return keys;
}

std::size_t framed_length(uint8_t command) {
    switch (command) {
    case 5:
        return 112;
    case 2:
    case 3:
        return 32;
    default:
        return 48;  // the server's Accept-Session answer, as a client would read it
    }
}

void check_round_trip(ControlSender &sender, ControlReceiver &receiver, const std::vector<uint8_t> &plain) {
    if (plain.size() < kShortestControlMessage || plain.size() % kAesBlock != 0) {
        return;
    }
    std::vector<uint8_t> message = plain;
    if (sender.seal(message) != ControlCheck::kOk || receiver.open(message) != ControlCheck::kOk ||
        std::memcmp(message.data(), plain.data(), plain.size() - kHmacLength) != 0) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static const SessionKeys keys = fixed_keys();
    FuzzInput input(data, size);
    const uint8_t flags = input.byte();
    uint8_t iv[kAesBlock] = {};
    for (uint8_t &octet : iv) {
        octet = input.byte();
    }
    ControlReceiver receiver;
    ControlSender oracle_sender;
    ControlReceiver oracle_receiver;
    if (receiver.start(keys, iv) != ControlCheck::kOk || oracle_sender.start(keys, iv) != ControlCheck::kOk ||
        oracle_receiver.start(keys, iv) != ControlCheck::kOk) {
        return 0;
    }
    if (flags & 2) {
        ServerStart start;
        const std::vector<uint8_t> octets = input.take(sizeof start);
        std::memset(&start, 0, sizeof start);
        if (!octets.empty()) {
            std::memcpy(&start, octets.data(), octets.size());
        }
        receiver.open_server_start(&start);
    }
    for (int i = 0; i < kMaxMessages && !input.empty(); ++i) {
        std::vector<uint8_t> message;
        if (flags & 1) {
            // Server framing: the first block names the length.
            message = input.take(kAesBlock);
            message.resize(kAesBlock, 0);
            if (receiver.open_first_block(std::span(message).first<kAesBlock>()) == ControlCheck::kOk) {
                const std::vector<uint8_t> rest = input.take(framed_length(message[0]) - kAesBlock);
                message.insert(message.end(), rest.begin(), rest.end());
                receiver.open_rest(message);
            }
        } else {
            message = input.take(input.byte());
            receiver.open(message);
        }
        check_round_trip(oracle_sender, oracle_receiver, message);
    }
    return 0;
}
