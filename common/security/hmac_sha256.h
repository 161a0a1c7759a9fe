// HMAC-SHA-256 truncated to its leftmost 128 bits (RFC 2104 section 5,
// RFC 4868 section 2.3), the MAC of authenticated STAMP (RFC 8762 section
// 4.4) and of the RFC 8972 section 4.8 HMAC TLV. Failures are results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/security/crypto.h"

inline constexpr std::size_t kStampHmacLength = 16;

class HmacSha256 {
public:
    HmacSha256() = default;
    HmacSha256(HmacSha256 &&) noexcept = default;
    HmacSha256 &operator=(HmacSha256 &&) noexcept = default;

    // False, and no key held, when `key` is empty or OpenSSL refuses it.
    bool set_key(std::span<const uint8_t> key);
    bool ready() const { return ctx_ != nullptr; }

    // Makes *copy an independent object with the same key, for another
    // thread. False when OpenSSL cannot duplicate the context.
    bool copy_to(HmacSha256 *copy) const;

    // The MAC of the concatenation of `first` and `second` (either may be
    // empty); the key stays ready for the next one.
    bool compute(std::span<const uint8_t> first, std::span<const uint8_t> second,
                 std::span<uint8_t, kStampHmacLength> out) const;

    // True when the MAC of first || second equals `mac` (compared in constant time).
    bool verify(std::span<const uint8_t> first, std::span<const uint8_t> second,
                std::span<const uint8_t, kStampHmacLength> mac) const;

private:
    // The keyed context, restarted for each MAC: the key schedule (the inner
    // and outer pads, RFC 2104 section 4) is computed once. One thread uses it.
    mutable MacContext ctx_;
};
