/*
 * Tests the protected control stream against fixed vectors in both directions. A sender and a
 * receiver are started with the same session keys and IV, then messages are sealed and opened in
 * place, so one buffer turns from plaintext to ciphertext and back. Both ends carry chaining state
 * from message to message, which makes the order of calls part of the result: ServerStart must be
 * handled before the first Accept-Session, and the request before Start-Sessions. The remaining
 * tests cover altered octets, a refused ServerStart, streams that were never started and calls
 * that break the rules.
 */
#include "common/security/control_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/common/security/vectors.h"

namespace {

using vectors::session_keys;

// A message's plaintext as a sender builds it: the HMAC field still zero.
std::vector<uint8_t> unsealed(std::vector<uint8_t> plain) {
    // The HMAC field is the last 16 octets, so the message must be at least that long. The
    // argument is a copy, which leaves the shared vector intact.
    std::fill(plain.end() - 16, plain.end(), uint8_t{0});
    return plain;
}

ServerStart server_start(bool accepted) {
    ServerStart start;
    std::memset(&start, 0, sizeof start);
    start.Accept = accepted ? kOK : kFailure;
    std::copy(vectors::kServerIv.begin(), vectors::kServerIv.end(), start.ServerIV);
    if (accepted) {
        // Fills one whole 16-octet block from StartTime on, the part that gets encrypted. A
        // refused ServerStart keeps zeros there.
        std::memcpy(&start.StartTime, vectors::kServerStartBlock.data(), 16);
    }
    return start;
}

std::vector<uint8_t> octets(const ServerStart &start) {
    const auto *p = reinterpret_cast<const uint8_t *>(&start);
    return {p, p + sizeof start};
}

// Client to server: Request-TW-Session, then Start-Sessions on the same chain.
TEST(ProtectedControlStream, ClientStreamMatchesVectorsBothWays) {
    const SessionKeys keys = session_keys();
    ControlSender client;
    ASSERT_EQ(client.start(keys, block16(vectors::kClientIv)), ControlCheck::kOk);
    auto request = unsealed(vectors::kRequestPlain);
    auto start = unsealed(vectors::kStartPlain);
    // Sealing encrypts the buffer in place and fills in the HMAC. The request has to go first,
    // because the ciphertext of Start-Sessions depends on the chain the request leaves behind.
    ASSERT_EQ(client.seal(request), ControlCheck::kOk);
    EXPECT_EQ(to_hex(request), to_hex(vectors::kRequestSent));
    ASSERT_EQ(client.seal(start), ControlCheck::kOk);
    EXPECT_EQ(to_hex(start), to_hex(vectors::kStartSent));

    // The server frames the first message block by block, the second whole.
    ControlReceiver server;
    ASSERT_EQ(server.start(keys, block16(vectors::kClientIv)), ControlCheck::kOk);
    // Opening just 16 octets decrypts the message type, which a server can read before it knows
    // how long the message is.
    ASSERT_EQ(server.open_first_block(std::span(request).first<16>()), ControlCheck::kOk);
    EXPECT_EQ(request[0], kRequestTWSession);
    EXPECT_TRUE(server.first_block_open());
    // Takes the whole message again, not just the remainder: the first block is already plaintext
    // in this buffer and must not be decrypted twice.
    ASSERT_EQ(server.open_rest(request), ControlCheck::kOk);
    EXPECT_EQ(to_hex(request), to_hex(vectors::kRequestPlain));
    ASSERT_EQ(server.open(start), ControlCheck::kOk);
    EXPECT_EQ(to_hex(start), to_hex(vectors::kStartPlain));
}

// Server to client: ServerStart octets 32-47 open the chain and the HMAC of
// the first Accept-Session covers them.
TEST(ProtectedControlStream, ServerStreamMatchesVectorsBothWays) {
    const SessionKeys keys = session_keys();
    ControlSender server;
    ASSERT_EQ(server.start(keys, block16(vectors::kServerIv)), ControlCheck::kOk);
    ServerStart start = server_start(true);
    // A copy from before sealing, because seal_server_start overwrites the struct.
    const auto clear_part = octets(start);
    ASSERT_EQ(server.seal_server_start(&start), ControlCheck::kOk);
    const auto sent = octets(start);
    // The first 32 octets stay clear, so the client can take ServerIV from the message itself and
    // start its receiver with it.
    EXPECT_EQ(to_hex(std::span(sent).first(32)), to_hex(std::span(clear_part).first(32)));
    EXPECT_EQ(to_hex(std::span(sent).subspan(32)), to_hex(vectors::kServerStartSent));
    auto accept = unsealed(vectors::kAcceptPlain);
    ASSERT_EQ(server.seal(accept), ControlCheck::kOk);
    EXPECT_EQ(to_hex(accept), to_hex(vectors::kAcceptSent));

    ControlReceiver client;
    ASSERT_EQ(client.start(keys, start.ServerIV), ControlCheck::kOk);
    // Must come before the first Accept-Session: it advances the chain and feeds the block into
    // the HMAC which that message carries.
    ASSERT_EQ(client.open_server_start(&start), ControlCheck::kOk);
    EXPECT_EQ(to_hex(octets(start)), to_hex(clear_part));
    ASSERT_EQ(client.open(accept), ControlCheck::kOk);
    EXPECT_EQ(to_hex(accept), to_hex(vectors::kAcceptPlain));
}

// One flipped bit anywhere (first block, later block, HMAC, and for the first
// Accept-Session the ServerStart block before it) fails that message's HMAC
// and ends the stream.
TEST(ProtectedControlStream, FlippedBitFailsAndBreaksTheStream) {
    struct Row {
        bool server_stream;
        int message;  // 0: first message (ServerStart block for the server stream), 1: the next
        std::size_t octet;
    };
    // Octets count from the start of the message. In the 112-octet request, 111 is the last HMAC
    // octet; in ServerStart, 40 lies inside the encrypted block at 32 to 47.
    const Row rows[] = {
        {false, 0, 0}, {false, 0, 50}, {false, 0, 111}, {false, 1, 3}, {false, 1, 16},
        {true, 0, 40}, {true, 1, 2},   {true, 1, 20},    {true, 1, 47},
    };
    const SessionKeys keys = session_keys();
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "server stream " << row.server_stream << " message " << row.message
                                        << " octet " << row.octet);
        // A new receiver for each row, since one failure leaves a stream broken for good.
        ControlReceiver receiver;
        ASSERT_EQ(receiver.start(keys, block16(row.server_stream ? vectors::kServerIv : vectors::kClientIv)),
                  ControlCheck::kOk);
        if (row.server_stream) {
            ServerStart start = server_start(true);
            std::memcpy(reinterpret_cast<uint8_t *>(&start) + 32, vectors::kServerStartSent.data(), 16);
            auto accept = vectors::kAcceptSent;
            if (row.message == 0) {
                reinterpret_cast<uint8_t *>(&start)[row.octet] ^= 0x01;
            } else {
                accept[row.octet] ^= 0x80;
            }
            // Succeeds even when the block was altered, as ServerStart has no HMAC of its own. The
            // damage only shows when the Accept-Session that covers it is opened.
            ASSERT_EQ(receiver.open_server_start(&start), ControlCheck::kOk);
            EXPECT_EQ(receiver.open(accept), ControlCheck::kBadHmac);
        } else {
            auto request = vectors::kRequestSent;
            auto start = vectors::kStartSent;
            (row.message == 0 ? request : start)[row.octet] ^= 0x10;
            const ControlCheck first = receiver.open(request);
            EXPECT_EQ(first, row.message == 0 ? ControlCheck::kBadHmac : ControlCheck::kOk);
            // After a bad request, the untouched Start-Sessions is refused as kBroken; if the
            // request was good, the altered Start-Sessions fails by its own HMAC.
            EXPECT_EQ(receiver.open(start), row.message == 0 ? ControlCheck::kBroken : ControlCheck::kBadHmac);
        }
        // An unaltered vector, so kBroken here comes from the stream's state and not from this
        // message's content.
        auto later = vectors::kStartSent;
        EXPECT_EQ(receiver.open(later), ControlCheck::kBroken);
    }
}

TEST(ProtectedControlStream, RefusedServerStartStaysClearAndUnprotectedStreamsPassThrough) {
    const SessionKeys keys = session_keys();
    ControlSender server;
    ASSERT_EQ(server.start(keys, block16(vectors::kServerIv)), ControlCheck::kOk);
    // With a refusing Accept value, sealing reports success but must leave every octet as it was.
    ServerStart refused = server_start(false);
    const auto before = octets(refused);
    EXPECT_EQ(server.seal_server_start(&refused), ControlCheck::kOk);
    EXPECT_EQ(octets(refused), before);

    // Mode 1: nothing is computed, the HMAC field stays zero.
    ControlSender plain_sender;
    // Neither end is given keys through start(), and that alone selects the pass-through
    // behaviour.
    ControlReceiver plain_receiver;
    auto message = unsealed(vectors::kStartPlain);
    const auto copy = message;
    EXPECT_EQ(plain_sender.seal(message), ControlCheck::kOk);
    EXPECT_EQ(plain_receiver.open(message), ControlCheck::kOk);
    EXPECT_EQ(message, copy);
    EXPECT_FALSE(plain_sender.protected_stream());
}

TEST(ProtectedControlStream, MisuseIsRefused) {
    const SessionKeys keys = session_keys();
    ControlSender sender;
    ASSERT_EQ(sender.start(keys, block16(vectors::kClientIv)), ControlCheck::kOk);
    // 40 is not a multiple of the 16-octet block. A single block is a multiple, but would hold
    // nothing besides the HMAC.
    std::vector<uint8_t> odd(40);
    std::vector<uint8_t> one_block(16);
    EXPECT_EQ(sender.seal(odd), ControlCheck::kBadLength);
    EXPECT_EQ(sender.seal(one_block), ControlCheck::kBadLength);

    ControlReceiver receiver;
    ASSERT_EQ(receiver.start(keys, block16(vectors::kClientIv)), ControlCheck::kOk);
    auto request = vectors::kRequestSent;
    // open_rest without open_first_block is out of order, and the mistake also ends the stream:
    // the valid message opened next gets kBroken.
    EXPECT_EQ(receiver.open_rest(request), ControlCheck::kOutOfOrder);
    EXPECT_EQ(receiver.open(request), ControlCheck::kBroken);
}

}  // namespace
