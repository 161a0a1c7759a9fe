/*
 * Computes and checks truncated HMACs with one context that is keyed once and restarted for each
 * MAC. Both compute and verify change that context although they are const, so each thread needs
 * its own object, made with copy_to.
 */
#include "common/security/hmac_sha256.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace {

constexpr std::size_t kSha256Length = 32;

}  // namespace

bool HmacSha256::copy_to(HmacSha256 *copy) const {
    copy->ctx_.reset(ctx_ != nullptr ? EVP_MAC_CTX_dup(ctx_.get()) : nullptr);
    // Copying an object without a key succeeds and leaves the copy without one; only a failed
    // duplication gives false.
    return (copy->ctx_ != nullptr) == (ctx_ != nullptr);
}

bool HmacSha256::set_key(std::span<const uint8_t> key) {
    ctx_ = new_hmac_context("SHA256", key);
    return ctx_ != nullptr;
}

bool HmacSha256::compute(std::span<const uint8_t> first, std::span<const uint8_t> second,
                         std::span<uint8_t, kStampHmacLength> out) const {
    if (!ctx_) {
        return false;
    }
    // A null key restarts the context under the key it holds (the pads are
    // kept): no allocation per MAC.
    EVP_MAC_CTX *ctx = ctx_.get();
    uint8_t full[kSha256Length];
    std::size_t length = 0;
    // Restarting first, not last, drops any octets left by a MAC that failed halfway.
    const bool ok = EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
                    EVP_MAC_update(ctx, first.data(), first.size()) == 1 &&
                    EVP_MAC_update(ctx, second.data(), second.size()) == 1 &&
                    EVP_MAC_final(ctx, full, &length, sizeof full) == 1 && length == sizeof full;
    if (ok) {
        std::copy(full, full + kStampHmacLength, out.begin());
    }
    OPENSSL_cleanse(full, sizeof full);
    return ok;
}

bool HmacSha256::verify(std::span<const uint8_t> first, std::span<const uint8_t> second,
                        std::span<const uint8_t, kStampHmacLength> mac) const {
    uint8_t computed[kStampHmacLength];
    // A failed compute counts as a mismatch, and the comparison is then skipped because the buffer
    // was never filled.
    const bool ok = compute(first, second, computed) && CRYPTO_memcmp(computed, mac.data(), kStampHmacLength) == 0;
    OPENSSL_cleanse(computed, sizeof computed);
    return ok;
}
