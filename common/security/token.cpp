/*
 * The client draws session keys and wraps them with the Challenge in build_token; the server
 * reverses this in open_token. Both need the same key from derive_token_key, so a matching
 * Challenge shows that the passphrases agree.
 */
#include "common/security/token.h"

bool make_session_keys(SessionKeys *keys) {
    return random_bytes(keys->aes.span()) && random_bytes(keys->hmac.span());
}

bool derive_token_key(std::span<const uint8_t> passphrase, std::span<const uint8_t, 16> salt, uint32_t count,
                      SecretBytes<kAesKeyLength> *key) {
    // count is used as given, in host order; its range must be checked beforehand, for a greeting
    // with check_greeting_count.
    return pbkdf2_hmac_sha1(passphrase, salt, count, key->span());
}

bool build_token(const SecretBytes<kAesKeyLength> &key, std::span<const uint8_t, 16> challenge,
                 const SessionKeys &keys, std::span<uint8_t, kTokenLength> token) {
    SecretBytes<kTokenLength> plain;
    // Octets 0-15 hold the Challenge, 16-31 the AES key and 32-63 the HMAC key: 64 octets, four
    // whole AES blocks.
    std::copy(challenge.begin(), challenge.end(), plain.data());
    std::copy(keys.aes.span().begin(), keys.aes.span().end(), plain.data() + 16);
    std::copy(keys.hmac.span().begin(), keys.hmac.span().end(), plain.data() + 32);
    AesCipher cipher;
    return cipher.init(AesCipher::Chaining::kCbc, AesCipher::Direction::kEncrypt, key.span(), kZeroBlock) &&
           cipher.apply(plain.span(), token);
}

TokenCheck open_token(const SecretBytes<kAesKeyLength> &key, std::span<const uint8_t, kTokenLength> token,
                      std::span<const uint8_t, 16> challenge, SessionKeys *keys) {
    SecretBytes<kTokenLength> plain;
    AesCipher cipher;
    if (!cipher.init(AesCipher::Chaining::kCbc, AesCipher::Direction::kDecrypt, key.span(), kZeroBlock) ||
        !cipher.apply(token, plain.span())) {
        return TokenCheck::kCryptoFailure;
    }
    // A wrong passphrase still decrypts without an error but yields a different first block.
    // Comparing before the copies keeps keys untouched on a mismatch.
    if (!equal_in_constant_time(plain.span().first(16), challenge)) {
        return TokenCheck::kChallengeMismatch;
    }
    std::copy(plain.data() + 16, plain.data() + 32, keys->aes.data());
    std::copy(plain.data() + 32, plain.data() + 64, keys->hmac.data());
    return TokenCheck::kOk;
}
