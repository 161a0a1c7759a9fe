/*
 * Follows the shared secret through connection set-up: passphrase, salt and count give a key, that
 * key seals the session keys into a Token, and the server opens the Token with its own key table.
 * The Token tests pin the single steps to fixed vectors, while the SetUp tests join client and
 * server and then send a control message between them. Greeting fields are in network byte order,
 * and the structures are zeroed before they are filled.
 */
#include "common/security/set_up.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/security/control_stream.h"
#include "tests/common/security/vectors.h"

namespace {

// Takes K straight from the vectors, so the Token tests using it do not depend on derive_token_key
// being right.
SecretBytes<16> vector_k() {
    SecretBytes<16> k;
    std::copy(vectors::kK.begin(), vectors::kK.end(), k.data());
    return k;
}

ServerGreeting vector_greeting() {
    ServerGreeting greet;
    std::memset(&greet, 0, sizeof greet);
    greet.Modes = htonl(0x0f);
    std::copy(vectors::kChallenge.begin(), vectors::kChallenge.end(), greet.Challenge);
    std::copy(vectors::kSalt.begin(), vectors::kSalt.end(), greet.Salt);
    greet.Count = htonl(vectors::kCount);
    return greet;
}

// Uses EXPECT because ASSERT needs a function returning void; after a failed parse the table is
// still returned and the caller carries on.
KeyTable table_of(const std::string &text) {
    KeyTable table;
    const KeyFileResult result =
        parse_key_text(std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()), &table);
    EXPECT_TRUE(result.ok());
    return table;
}

TEST(Token, KeyDerivationAndTokenMatchVectorsBothWays) {
    SecretBytes<16> k;
    ASSERT_TRUE(derive_token_key(vectors::passphrase(), block16(vectors::kSalt), vectors::kCount, &k));
    EXPECT_EQ(to_hex(k.span()), to_hex(vectors::kK));

    uint8_t token[kTokenLength];
    // The result is compared octet for octet, so build_token must give the same Token each time
    // for the same key, challenge and session keys.
    ASSERT_TRUE(build_token(vector_k(), block16(vectors::kChallenge), vectors::session_keys(), token));
    EXPECT_EQ(to_hex(token), to_hex(vectors::kToken));

    SessionKeys opened;
    ASSERT_EQ(open_token(vector_k(), token, block16(vectors::kChallenge), &opened), TokenCheck::kOk);
    EXPECT_EQ(to_hex(opened.aes.span()), to_hex(vectors::session_keys().aes.span()));
    EXPECT_EQ(to_hex(opened.hmac.span()), to_hex(vectors::session_keys().hmac.span()));

    // Another greeting's challenge, or one flipped bit in the Token's first block.
    auto other = vectors::kChallenge;
    // One fault at a time: here the Token is intact and the challenge is wrong, below the
    // challenge is right and the Token is damaged. Both give kChallengeMismatch.
    other[15] ^= 1;
    EXPECT_EQ(open_token(vector_k(), token, block16(other), &opened), TokenCheck::kChallengeMismatch);
    token[0] ^= 0x40;
    EXPECT_EQ(open_token(vector_k(), token, block16(vectors::kChallenge), &opened), TokenCheck::kChallengeMismatch);
}

TEST(Token, GreetingCountChecks) {
    struct Row {
        uint32_t count;
        uint32_t max;
        CountCheck expected;
    };
    // A valid count is a power of two from 1024 up, so 1025 and 3072 are kInvalid. The maximum
    // itself is allowed: 32768 passes and 65536 is kAboveMax. 0x80000000 must be compared as
    // unsigned, or it would look negative and slip under the limit.
    const Row rows[] = {
        {1024, 32768, CountCheck::kOk},        {32768, 32768, CountCheck::kOk},
        {65536, 32768, CountCheck::kAboveMax}, {0x80000000u, 32768, CountCheck::kAboveMax},
        {512, 32768, CountCheck::kInvalid},    {1025, 32768, CountCheck::kInvalid},
        {0, 32768, CountCheck::kInvalid},      {3072, 32768, CountCheck::kInvalid},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.count);
        EXPECT_EQ(check_greeting_count(row.count, row.max), row.expected);
    }
}

// The client's SetUpResponse from a greeting, checked by a server with a key
// table: the right passphrase yields the client's keys, so a control message
// sealed by one side opens on the other.
TEST(SetUp, ClientAndServerAgreeOnlyWithTheSamePassphrase) {
    ServerGreeting greet;
    std::memset(&greet, 0, sizeof greet);
    ASSERT_TRUE(fill_greeting_secrets(&greet, 1024));
    EXPECT_EQ(ntohl(greet.Count), 1024u);
    // Filling both fields from the same 16 octets would fail here.
    EXPECT_NE(std::memcmp(greet.Challenge, greet.Salt, 16), 0);

    // The second entry has two spaces after the key id, one inside the passphrase and one at the
    // end. The row for "other" passes with "another secret", so separators are skipped, inner
    // spaces kept and trailing ones dropped.
    const KeyTable server_keys = table_of("# keys\nclient-1 twamp-test-secret\nother  another secret \n");
    struct Row {
        const char *key_id;
        const char *passphrase;
        SetUpCheck expected;
    };
    // The bad passphrase differs in the case of its last letter, and "client-" is a mere prefix of
    // a known id, so both lookups must be exact.
    const Row rows[] = {
        {"client-1", "twamp-test-secret", SetUpCheck::kOk},
        {"other", "another secret", SetUpCheck::kOk},
        {"client-1", "twamp-test-secreT", SetUpCheck::kBadToken},
        {"client-2", "twamp-test-secret", SetUpCheck::kUnknownKeyId},
        {"client-", "twamp-test-secret", SetUpCheck::kUnknownKeyId},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.key_id);
        SetUpResponse resp;
        std::memset(&resp, 0, sizeof resp);
        SessionKeys client;
        const std::string pass = row.passphrase;
        // Building succeeds in every row, even with a wrong passphrase or an unknown id: the
        // client has no means to notice, and the refusal comes from the server.
        ASSERT_EQ(fill_set_up_secrets(greet, row.key_id, std::span(reinterpret_cast<const uint8_t *>(pass.data()), pass.size()),
                                      &resp, &client),
                  SetUpBuild::kOk);
        SessionKeys server;
        ASSERT_EQ(check_set_up_secrets(greet, resp, server_keys, &server), row.expected);
        if (row.expected != SetUpCheck::kOk) {
            continue;
        }
        ControlSender sender;
        ControlReceiver receiver;
        // Sender and receiver must start from the same ClientIV and matching keys, and before the
        // first seal or open. The receiver uses the keys recovered from the Token, which ties the
        // two halves of the test together.
        ASSERT_EQ(sender.start(client, resp.ClientIV), ControlCheck::kOk);
        ASSERT_EQ(receiver.start(server, resp.ClientIV), ControlCheck::kOk);
        StartSessions start;
        std::memset(&start, 0, sizeof start);
        start.Type = kStartSessions;
        // seal and open work in place, so a copy is needed to show that the octets changed.
        const StartSessions plain = start;
        ASSERT_EQ(sender.seal(&start), ControlCheck::kOk);
        EXPECT_NE(std::memcmp(&start, &plain, sizeof start), 0);  // sealing changed the octets
        EXPECT_EQ(receiver.open(&start), ControlCheck::kOk);
        EXPECT_EQ(start.Type, kStartSessions);
    }
}

TEST(SetUp, VectorSetUpResponseOpensOnTheServer) {
    SetUpResponse resp;
    std::memset(&resp, 0, sizeof resp);
    resp.Mode = htonl(kModeEncrypted);
    ASSERT_TRUE(key_id_to_wire(vectors::kKeyId, resp.KeyID));
    std::copy(vectors::kToken.begin(), vectors::kToken.end(), resp.Token);
    std::copy(vectors::kClientIv.begin(), vectors::kClientIv.end(), resp.ClientIV);
    // "client-1" fills octets 0 to 7, so octet 8 is the first of the padding.
    EXPECT_EQ(resp.KeyID[8], 0);

    SessionKeys server;
    ASSERT_EQ(check_set_up_secrets(vector_greeting(), resp, table_of("client-1 twamp-test-secret\n"), &server),
              SetUpCheck::kOk);
    EXPECT_EQ(to_hex(server.hmac.span()), to_hex(vectors::session_keys().hmac.span()));
    // The last octet of the 80-octet field counts as part of the id, so stray data after the zeros
    // makes the id unknown instead of being ignored.
    resp.KeyID[79] = 'x';  // not zero padding
    EXPECT_EQ(check_set_up_secrets(vector_greeting(), resp, table_of("client-1 twamp-test-secret\n"), &server),
              SetUpCheck::kUnknownKeyId);

    SetUpResponse long_id;
    SessionKeys client;
    // 81 characters are one more than the field holds; the id is refused, not cut short.
    EXPECT_EQ(fill_set_up_secrets(vector_greeting(), std::string(81, 'k'), vectors::passphrase(), &long_id, &client),
              SetUpBuild::kKeyIdTooLong);
}

}  // namespace
