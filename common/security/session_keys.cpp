/*
 * Encrypts the control connection's two session keys under the SID to get one test session's keys,
 * then sets up the four AES contexts and the HMAC from them.
 */
#include "common/security/session_keys.h"

bool derive_test_keys(std::span<const uint8_t, kSidLength> sid, const SessionKeys &control, TestKeys *keys) {
    AesCipher ecb;
    AesCipher cbc;
    return ecb.init(AesCipher::Chaining::kEcb, AesCipher::Direction::kEncrypt, sid, kZeroBlock) &&
           ecb.apply(control.aes.span(), keys->aes.span()) &&
           cbc.init(AesCipher::Chaining::kCbc, AesCipher::Direction::kEncrypt, sid, kZeroBlock) &&
           cbc.apply(control.hmac.span(), keys->hmac.span());
}

bool TestSessionCipher::init(std::span<const uint8_t, kSidLength> sid, const SessionKeys &control) {
    using Chaining = AesCipher::Chaining;
    using Direction = AesCipher::Direction;
    TestKeys keys;
    // The chain stops at the first failure, so ready_ is true only when every context is keyed; a
    // failed repeat call clears it, and sealing or opening then returns kNoKeys.
    ready_ = derive_test_keys(sid, control, &keys) &&
             ecb_enc_.init(Chaining::kEcb, Direction::kEncrypt, keys.aes.span(), kZeroBlock) &&
             ecb_dec_.init(Chaining::kEcb, Direction::kDecrypt, keys.aes.span(), kZeroBlock) &&
             cbc_enc_.init(Chaining::kCbc, Direction::kEncrypt, keys.aes.span(), kZeroBlock) &&
             cbc_dec_.init(Chaining::kCbc, Direction::kDecrypt, keys.aes.span(), kZeroBlock) &&
             hmac_.set_key(keys.hmac.span());
    return ready_;
}
