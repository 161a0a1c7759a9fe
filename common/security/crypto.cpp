/*
 * Wraps OpenSSL so that a failure, an unfit length or a missing key comes back as false or null. A
 * context is made when a key is set and then reused: Hmac16 re-arms itself after each finish,
 * while AesCipher carries its CBC chain from one apply to the next until restart. The key must be
 * set first, and octets must be fed in stream order.
 */
#include "common/security/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace {

constexpr std::size_t kSha1Length = 20;

// The HMAC implementation is fetched once; its contexts are made per key.
EVP_MAC *hmac_algorithm() {
    struct Free {
        void operator()(EVP_MAC *mac) const { EVP_MAC_free(mac); }
    };
    // A failed fetch is kept too: the static stays null, and every later attempt to key a context
    // then fails.
    static const std::unique_ptr<EVP_MAC, Free> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    return mac.get();
}

// OpenSSL takes these lengths as int, so a larger size would not survive the cast.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

bool random_bytes(std::span<uint8_t> out) {
    return fits_int(out.size()) && RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

bool pbkdf2_hmac_sha1(std::span<const uint8_t> passphrase, std::span<const uint8_t> salt, uint32_t count,
                      std::span<uint8_t> key) {
    if (count == 0 || count > static_cast<uint32_t>(INT_MAX) || !fits_int(passphrase.size()) ||
        !fits_int(salt.size()) || !fits_int(key.size())) {
        return false;
    }
    // An empty passphrase still needs a valid pointer.
    static const char kEmpty[1] = {0};
    const char *pass = passphrase.empty() ? kEmpty : reinterpret_cast<const char *>(passphrase.data());
    return PKCS5_PBKDF2_HMAC_SHA1(pass, static_cast<int>(passphrase.size()), salt.data(),
                                  static_cast<int>(salt.size()), static_cast<int>(count),
                                  static_cast<int>(key.size()), key.data()) == 1;
}

bool equal_in_constant_time(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

MacContext new_hmac_context(const char *digest, std::span<const uint8_t> key) {
    EVP_MAC *mac = hmac_algorithm();
    // An empty key is refused because a null key pointer tells EVP_MAC_init to keep the current
    // key, and a new context has none.
    if (mac == nullptr || key.empty()) {
        return nullptr;
    }
    MacContext ctx(EVP_MAC_CTX_new(mac));
    if (!ctx) {
        return nullptr;
    }
    // OSSL_PARAM takes a mutable string; the digest name is only read.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) {
        return nullptr;
    }
    return ctx;
}

bool Hmac16::set_key(std::span<const uint8_t> key) {
    // The old context goes even when keying fails, so update and finish then return false instead
    // of using the former key.
    ctx_ = new_hmac_context("SHA1", key);
    return ctx_ != nullptr;
}

bool Hmac16::update(std::span<const uint8_t> octets) {
    return ctx_ && EVP_MAC_update(ctx_.get(), octets.data(), octets.size()) == 1;
}

bool Hmac16::finish(std::span<uint8_t, kHmacLength> out) {
    if (!ctx_) {
        return false;
    }
    uint8_t full[kSha1Length];
    std::size_t length = 0;
    // EVP_MAC_final writes the whole 20-octet digest, so it needs the full buffer; the caller gets
    // the first 16.
    bool ok = EVP_MAC_final(ctx_.get(), full, &length, sizeof full) == 1 && length == sizeof full;
    if (ok) {
        std::copy(full, full + kHmacLength, out.begin());
    }
    OPENSSL_cleanse(full, sizeof full);
    // A null key re-initialises the context under the key it already holds.
    ok = EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) == 1 && ok;
    return ok;
}

bool AesCipher::init(Chaining chaining, Direction direction, std::span<const uint8_t, kAesKeyLength> key,
                     std::span<const uint8_t, kAesBlock> iv) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_) {
        return false;
    }
    const EVP_CIPHER *cipher = chaining == Chaining::kEcb ? EVP_aes_128_ecb() : EVP_aes_128_cbc();
    const int encrypt = direction == Direction::kEncrypt ? 1 : 0;
    // Padding must be off: with it, decryption would hold back the last block, and the test in
    // apply that as many octets came out as went in would fail.
    if (EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, key.data(), chaining == Chaining::kEcb ? nullptr : iv.data(),
                          encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1) {
        ctx_.reset();
        return false;
    }
    return true;
}

bool AesCipher::restart(std::span<const uint8_t, kAesBlock> iv) {
    // The null cipher and key and the -1 keep the cipher, key and direction; only the IV changes.
    return ctx_ && EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv.data(), -1) == 1;
}

bool AesCipher::apply(std::span<const uint8_t> in, std::span<uint8_t> out) {
    if (!ctx_ || in.size() != out.size() || in.size() % kAesBlock != 0 || !fits_int(in.size())) {
        return false;
    }
    if (in.empty()) {
        return true;
    }
    int written = 0;
    // No final call is made: whole blocks without padding leave nothing buffered, and the context
    // stays open so that the next call continues the chain.
    return EVP_CipherUpdate(ctx_.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) == 1 &&
           static_cast<std::size_t>(written) == in.size();
}
