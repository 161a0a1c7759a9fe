// Thin owners of the OpenSSL EVP primitives the security modes need: AES-128
// in ECB and CBC without padding, HMAC-SHA1 cut to 16 octets (RFC 2104
// section 5), PBKDF2-HMAC-SHA1 (RFC 2898 section 5.2) and the operating
// system's cryptographic random source (RFC 4086). Every call reports failure
// by its result; nothing throws.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

inline constexpr std::size_t kAesBlock = 16;
inline constexpr std::size_t kAesKeyLength = 16;
inline constexpr std::size_t kHmacLength = 16;  // HMAC-SHA1 truncated to its leftmost 128 bits

// Fills `out` from the cryptographic random source; false if it cannot.
bool random_bytes(std::span<uint8_t> out);

// PBKDF2 with HMAC-SHA1 as the PRF: `key` = DK of its length.
bool pbkdf2_hmac_sha1(std::span<const uint8_t> passphrase, std::span<const uint8_t> salt, uint32_t count,
                      std::span<uint8_t> key);

// True when both spans have the same length and octets; the time taken does
// not depend on where they differ.
bool equal_in_constant_time(std::span<const uint8_t> a, std::span<const uint8_t> b);

// An owned OpenSSL MAC context.
struct MacContextFree {
    void operator()(EVP_MAC_CTX *ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextFree>;

// A new HMAC context keyed with `key` over the named digest ("SHA1",
// "SHA256"); null when `key` is empty or OpenSSL refuses.
MacContext new_hmac_context(const char *digest, std::span<const uint8_t> key);

// Incremental HMAC-SHA1 under one key, truncated to 16 octets. After
// `finish` the same key is ready for the next input.
class Hmac16 {
public:
    // False, and no key held, when `key` is empty or OpenSSL refuses it.
    bool set_key(std::span<const uint8_t> key);
    bool update(std::span<const uint8_t> octets);
    bool finish(std::span<uint8_t, kHmacLength> out);
    // Whole input at once (set_key must have succeeded).
    bool compute(std::span<const uint8_t> octets, std::span<uint8_t, kHmacLength> out) {
        return update(octets) && finish(out);
    }

private:
    MacContext ctx_;
};

// AES-128 in one direction (encrypt or decrypt), ECB or CBC, no padding.
// A CBC context keeps its chaining state between calls, so successive calls
// continue one chain; `restart` sets a new IV and keeps the key schedule.
class AesCipher {
public:
    enum class Chaining { kEcb, kCbc };
    enum class Direction { kEncrypt, kDecrypt };

    bool init(Chaining chaining, Direction direction, std::span<const uint8_t, kAesKeyLength> key,
              std::span<const uint8_t, kAesBlock> iv);
    bool restart(std::span<const uint8_t, kAesBlock> iv);
    // `in` and `out` have the same whole number of blocks; they may be the same octets.
    bool apply(std::span<const uint8_t> in, std::span<uint8_t> out);
    bool apply_in_place(std::span<uint8_t> octets) { return apply(octets, octets); }
    bool ready() const { return ctx_ != nullptr; }

private:
    struct Free {
        void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
};

inline constexpr uint8_t kZeroBlock[kAesBlock] = {};
