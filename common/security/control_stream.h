// The protected TWAMP-Control stream of modes 2, 4 and 8 (RFC 4656 sections
// 3.2 and 3.4, RFC 5357 sections 3.2 and 3.4). Each direction is one AES-CBC
// chain under the AES Session-key, started with Client-IV (client to server)
// or Server-IV (server to client) and never reset between messages. Every
// message after the set-up ends in a 16-octet HMAC-SHA1 under the HMAC
// Session-key, over every plaintext octet sent in that direction since the
// previous HMAC field; the sender computes it on the plaintext and then
// encrypts the whole message, HMAC included.
//
// ServerStart is special: its octets 0-31 (Accept, Server-IV) stay clear and
// its octets 32-47 (Start-Time, MBZ) are the first block of the server's
// stream when Accept is 0. That block carries no HMAC of its own; it is input
// to the HMAC of the first Accept-Session (RFC 5357 section 3.2).
//
// A default-constructed sender or receiver is unprotected (mode 1): every
// call succeeds and leaves the octets as they are, so callers need no branch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/security/crypto.h"
#include "common/security/token.h"
#include "common/twamp.h"

enum class ControlCheck {
    kOk,
    kBadHmac,        // the message must not be acted on; drop the connection
    kBadLength,      // not a whole number of blocks, or shorter than two
    kOutOfOrder,     // calls out of sequence (e.g. the rest before the first block)
    kCryptoFailure,
    kBroken,         // an earlier failure ended this stream
};

// Octets of the shortest message after the set-up (Start-Sessions, Start-Ack, Stop-Sessions).
inline constexpr std::size_t kShortestControlMessage = 32;

// What the sending and the receiving direction share: the AES-CBC chain,
// the running HMAC, whether the stream was started and whether a failure
// ended it.
class ControlDirection {
public:
    bool protected_stream() const { return started_; }

protected:
    // Keys the chain and the HMAC, clearing an earlier failure; a failure
    // here breaks the stream.
    ControlCheck start_stream(const SessionKeys &keys, std::span<const uint8_t, kAesBlock> iv,
                              AesCipher::Direction direction);

    // The octets of a fixed-layout control message.
    template <typename Record>
    static std::span<uint8_t> octets_of(Record *record) {
        return std::span<uint8_t>(reinterpret_cast<uint8_t *>(record), sizeof *record);
    }

    AesCipher cipher_;
    Hmac16 hmac_;
    bool started_ = false;
    bool broken_ = false;
};

class ControlSender : public ControlDirection {
public:
    // Starts the protected stream with the peer's keys and this direction's IV.
    ControlCheck start(const SessionKeys &keys, std::span<const uint8_t, kAesBlock> iv);

    // Server only: encrypts octets 32-47 of a ServerStart whose Accept is 0
    // and keeps their plaintext for the next HMAC. With Accept not 0 nothing
    // is encrypted (RFC 4656 section 3.1) and the stream stays unused.
    ControlCheck seal_server_start(ServerStart *start);

    // Writes the HMAC into the last 16 octets of `message` and encrypts it all.
    ControlCheck seal(std::span<uint8_t> message);
    template <typename Record>
    ControlCheck seal(Record *record) {
        return seal(octets_of(record));
    }

private:
    ControlCheck fail(ControlCheck why);
};

class ControlReceiver : public ControlDirection {
public:
    ControlCheck start(const SessionKeys &keys, std::span<const uint8_t, kAesBlock> iv);

    // Client only: decrypts octets 32-47 of a received ServerStart whose
    // Accept is 0, and keeps them for the HMAC of the first Accept-Session.
    ControlCheck open_server_start(ServerStart *start);

    // Decrypts the first block of the next message in place, so the caller
    // can learn its type and length (RFC 4656 section 6.10). Nothing in it may
    // be acted on before `open_rest` verifies the HMAC.
    ControlCheck open_first_block(std::span<uint8_t, kAesBlock> block);
    // True between open_first_block and open_rest.
    bool first_block_open() const { return first_open_; }
    // Given the whole message, whose first block open_first_block has already
    // decrypted: decrypts the rest in place and checks the HMAC in its last
    // 16 octets. On kBadHmac the stream is broken for good.
    ControlCheck open_rest(std::span<uint8_t> message);

    // Both steps, for a reader that knows the length in advance.
    ControlCheck open(std::span<uint8_t> message);
    template <typename Record>
    ControlCheck open(Record *record) {
        return open(octets_of(record));
    }

private:
    ControlCheck fail(ControlCheck why);

    bool first_open_ = false;
};

// Both directions of one control connection.
struct ControlChannel {
    ControlSender send;
    ControlReceiver receive;
};
