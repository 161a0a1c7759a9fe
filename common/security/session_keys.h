// The two keys of one test session in modes 2 and 4 (RFC 4656 section 4.1.2,
// RFC 5357 section 4.2.1), derived from its SID with the SID as the AES key:
//   test AES key  = AES-ECB(SID, control AES Session-key)
//   test HMAC key = AES-CBC(SID, IV 0, control HMAC Session-key)
// Both directions of the session use them. The cipher contexts are set up
// once per session, not per packet.
#pragma once

#include <cstdint>
#include <span>

#include "common/security/crypto.h"
#include "common/security/token.h"

inline constexpr std::size_t kSidLength = 16;

struct TestKeys {
    SecretBytes<kAesKeyLength> aes;
    SecretBytes<kHmacKeyLength> hmac;
};

// The test keys of the session whose SID is `sid`, exactly as received.
bool derive_test_keys(std::span<const uint8_t, kSidLength> sid, const SessionKeys &control, TestKeys *keys);

// Prepared contexts for one session's packets, both directions.
class TestSessionCipher {
public:
    bool init(std::span<const uint8_t, kSidLength> sid, const SessionKeys &control);
    bool ready() const { return ready_; }

    AesCipher &ecb(AesCipher::Direction d) { return d == AesCipher::Direction::kEncrypt ? ecb_enc_ : ecb_dec_; }
    AesCipher &cbc(AesCipher::Direction d) { return d == AesCipher::Direction::kEncrypt ? cbc_enc_ : cbc_dec_; }
    Hmac16 &hmac() { return hmac_; }

private:
    AesCipher ecb_enc_;
    AesCipher ecb_dec_;
    AesCipher cbc_enc_;
    AesCipher cbc_dec_;
    Hmac16 hmac_;
    bool ready_ = false;
};
