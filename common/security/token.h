// The shared-secret proof of the set-up (RFC 4656 section 3.1): the key K
// derived from the passphrase with PBKDF2-HMAC-SHA1 (RFC 2898 section 5.2)
// under the greeting's Salt and Count, and the 64-octet Token, AES-CBC under
// K with a zero IV of Challenge || AES Session-key || HMAC Session-key.
#pragma once

#include <cstdint>
#include <span>

#include "common/security/crypto.h"
#include "common/security/secret.h"

inline constexpr std::size_t kTokenLength = 64;
inline constexpr std::size_t kHmacKeyLength = 32;  // RFC 4656 section 3.1
inline constexpr uint32_t kMinCount = 1024;        // RFC 4656 section 3.1
inline constexpr uint32_t kDefaultMaxCount = 32768;  // RFC 5357 section 6

// The two control session keys the client chooses for one connection.
struct SessionKeys {
    SecretBytes<kAesKeyLength> aes;
    SecretBytes<kHmacKeyLength> hmac;
};

// Both keys from the cryptographic random source, independently (RFC 4656 section 3.2).
bool make_session_keys(SessionKeys *keys);

// A Count a server may offer: a power of two, at least 1024.
constexpr bool count_valid(uint32_t count) { return count >= kMinCount && (count & (count - 1)) == 0; }

enum class CountCheck { kOk, kInvalid, kAboveMax };

// The client's check of a greeting's Count before it runs PBKDF2: a huge
// Count is a denial-of-service lever (RFC 5357 section 6).
constexpr CountCheck check_greeting_count(uint32_t count, uint32_t max_count) {
    if (!count_valid(count)) {
        return CountCheck::kInvalid;
    }
    return count > max_count ? CountCheck::kAboveMax : CountCheck::kOk;
}

// K = PBKDF2-HMAC-SHA1(passphrase, salt, count, 16 octets).
bool derive_token_key(std::span<const uint8_t> passphrase, std::span<const uint8_t, 16> salt, uint32_t count,
                      SecretBytes<kAesKeyLength> *key);

// The client's Token.
bool build_token(const SecretBytes<kAesKeyLength> &key, std::span<const uint8_t, 16> challenge,
                 const SessionKeys &keys, std::span<uint8_t, kTokenLength> token);

enum class TokenCheck { kOk, kChallengeMismatch, kCryptoFailure };

// The server's check: decrypts `token`, compares its first block with the
// Challenge it sent (in constant time) and, when it matches, returns the
// session keys. `keys` is left untouched on failure.
TokenCheck open_token(const SecretBytes<kAesKeyLength> &key, std::span<const uint8_t, kTokenLength> token,
                      std::span<const uint8_t, 16> challenge, SessionKeys *keys);
