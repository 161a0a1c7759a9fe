/*
 * The four functions follow the set-up in order: greeting secrets, the client's answer, the
 * server's check, then the Server-IV. Both sides derive the same key from the passphrase, Salt and
 * Count, and the Token carries the session keys under it. The server must keep the greeting it
 * sent, because the check reads Challenge, Salt and Count from it again.
 */
#include "common/security/set_up.h"

#include <arpa/inet.h>

bool fill_greeting_secrets(ServerGreeting *greet, uint32_t count) {
    // Count is kept in network order inside the greeting; both key derivations below undo this
    // with ntohl, or the two sides would run different iteration counts.
    greet->Count = htonl(count);
    // Salt is drawn on its own, independent of the Challenge (RFC 4656 section 3.1).
    return random_bytes(greet->Challenge) && random_bytes(greet->Salt);
}

SetUpBuild fill_set_up_secrets(const ServerGreeting &greet, std::string_view key_id,
                               std::span<const uint8_t> passphrase, SetUpResponse *resp, SessionKeys *keys) {
    // This comes first, so an over-long KeyID fails before the costly PBKDF2 run.
    if (!key_id_to_wire(key_id, resp->KeyID)) {
        return SetUpBuild::kKeyIdTooLong;
    }
    SecretBytes<kAesKeyLength> k;
    // The order matters: build_token encrypts the session keys that make_session_keys has just
    // drawn. A failure part way can leave resp and keys partly filled, so use them only on kOk.
    if (!derive_token_key(passphrase, greet.Salt, ntohl(greet.Count), &k) || !make_session_keys(keys) ||
        !build_token(k, greet.Challenge, *keys, resp->Token) || !random_bytes(resp->ClientIV)) {
        return SetUpBuild::kCryptoFailure;
    }
    return SetUpBuild::kOk;
}

SetUpCheck check_set_up_secrets(const ServerGreeting &sent, const SetUpResponse &resp, const KeyTable &keys,
                                SessionKeys *session) {
    const KeyEntry *entry = keys.find_wire(resp.KeyID);
    if (entry == nullptr) {
        return SetUpCheck::kUnknownKeyId;
    }
    SecretBytes<kAesKeyLength> k;
    if (!derive_token_key(entry->passphrase.span(), sent.Salt, ntohl(sent.Count), &k)) {
        return SetUpCheck::kCryptoFailure;
    }
    switch (open_token(k, resp.Token, sent.Challenge, session)) {
    case TokenCheck::kOk:
        return SetUpCheck::kOk;
    case TokenCheck::kChallengeMismatch:
        return SetUpCheck::kBadToken;
    // Leaves the switch for the shared kCryptoFailure return, which also covers an unlisted value.
    case TokenCheck::kCryptoFailure:
        break;
    }
    return SetUpCheck::kCryptoFailure;
}

bool fill_server_iv(ServerStart *start) { return random_bytes(start->ServerIV); }
