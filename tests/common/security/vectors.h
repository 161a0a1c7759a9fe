// The inputs and expected octets of one complete mode-4 exchange: set-up,
// the protected control messages in both directions, the test keys of one
// session and its sender and reflector packets in modes 2 and 4. Computed
// independently with another crypto library from RFC 4656, RFC 5357 and
// RFC 2898, and checked against the RFC 6070, RFC 2202 and RFC 3602 answers.
#pragma once

#include <algorithm>
#include <string>

#include "common/security/token.h"
#include "tests/common/security/hex.h"

namespace vectors {

// The set-up tests repeat this passphrase and the key id below as literals in their key tables, so
// a change here must be made there too, and kK and kToken computed again.
inline const std::string kPassphrase = "twamp-test-secret";
inline const std::string kKeyId = "client-1";
// Challenge, Salt and the two IVs are built from different arguments, so code that mixed two of
// them up would not match the expected octets.
inline const auto kChallenge = counting(0x10, 16);
inline const auto kSalt = counting(0xa0, 16);
inline constexpr uint32_t kCount = 1024;
inline const auto kClientIv = counting(0x50, 16);
inline const auto kServerIv = counting(0x60, 16);
// Derived from kPassphrase, kSalt and kCount; kToken depends on it in turn.
inline const auto kK = hex_octets("501473b274c9b2c81b727a60c52dbf7c");
// Four 16-octet blocks: the challenge, the AES key, and the HMAC key over the last two, encrypted
// under kK.
inline const auto kToken = hex_octets(
    "b246e74b38c7055a45ba272e028c1529 61ca2cc24fea98c9cdeae19730336490"
    "7ab3724a2017d53a2eb32b1d01b90bc1 a8907b2173ef3d8fe4f0beee3607aac4");

inline const auto kServerStartBlock = hex_octets("ea1b2c3d400000000000000000000000");
inline const auto kServerStartSent = hex_octets("edcbb1bf703c95813bc0e508e1c1d38d");

// Control messages are listed with their HMAC as the last 16 octets, because it is encrypted along
// with the rest. Plain and sent forms therefore have the same length, here 112 octets.
inline const auto kRequestPlain = hex_octets(
    "0504000000000000000000004e204e21 c0000201000000000000000000000000"
    "c0000202000000000000000000000000 00000000000000000000000000000000"
    "00000040ea1b2c400000000000000002 00000000000000000000000000000000"
    "b0291fb00b23936a6844e0ad5f02f6c4");
inline const auto kRequestSent = hex_octets(
    "9424581769f53fa30acc683297f459cb ec49a3d07b27c9bb45e3abb86df5ae77"
    "0258d2eb3affdf962bc27f57dd20211e b579060ed5cbbd823347b4ff25d628db"
    "689338ea156f362965d534f0de987597 5abec9200ce10b6d1d14f67bae64cfc5"
    "77addcf38188bd46a1567e4a67b16385");
inline const auto kStartPlain = hex_octets("02000000000000000000000000000000 281fc9a23939a4f730fbf9f8541361a8");
// RFC 4656 encrypts each direction as one continuous CBC stream, so these octets are right only
// when the request has been sent before. kAcceptSent follows kServerStartSent in the same way.
inline const auto kStartSent = hex_octets("20fbb15481758f44215b02ea0023c122 017496e42d031abebd5c17061dcabc32");
inline const auto kAcceptPlain = hex_octets(
    "00004e21c0000202ea1b2c3e00000000 deadbeef000000000000000000000000 1470b80636ba6943c44812af929079c8");
inline const auto kAcceptSent = hex_octets(
    "76dcf5c16771b9a7b051a1bae9d4be8b 2623aa20351a4ad8afe3e8d705439df4 190113a631778a778cd69568d45b4594");

// The same 16 octets stand in kAcceptPlain from octet 4 on, so the two must be changed together.
inline const auto kSid = hex_octets("c0000202ea1b2c3e00000000deadbeef");
// Both test keys depend on kSid and session_keys(); changing either makes these and the packets
// below stale.
inline const auto kTestAesKey = hex_octets("00a4f20f124737999258ab556ef85c40");
inline const auto kTestHmacKey = hex_octets("bed098f231c258f3998f5d351d8e73acb4916e19f8ab68b2d820d222121d154d");

// Test packets: plaintext headers, then what goes on the wire in each mode.
inline const auto kSenderPlain = hex_octets(
    "00000005000000000000000000000000 ea1b2c41800000008001000000000000");
// Octets 48 to 79 repeat kSenderPlain, as the reflector returns what it received. Unlike the
// control messages, these plain headers stop before the HMAC.
inline const auto kReflectorPlain = hex_octets(
    "00000002000000000000000000000000 ea1b2c41801000008001000000000000"
    "ea1b2c41800800000000000000000000 00000005000000000000000000000000"
    "ea1b2c41800000008001000000000000 40000000000000000000000000000000");
// Only block 0 is encrypted in mode 2: octets 16 to 31 equal the plaintext, and the HMAC follows.
inline const auto kSenderMode2 = hex_octets(
    "180dd608a4fbe0f819c5d516b39c2ba5 ea1b2c41800000008001000000000000 24a67c9147b000f3d12f291eb23b529e");
inline const auto kReflectorMode2 = hex_octets(
    "8f05ac6033d5635ef3f9a39943919c3b ea1b2c41801000008001000000000000"
    "ea1b2c41800800000000000000000000 00000005000000000000000000000000"
    "ea1b2c41800000008001000000000000 40000000000000000000000000000000"
    "68d607eaef699a4a265f030ed172268f");
// Block 0 is the same as in mode 2; the timestamp block is now encrypted as well, and the HMAC
// differs.
inline const auto kSenderMode4 = hex_octets(
    "180dd608a4fbe0f819c5d516b39c2ba5 213f4d076377ffeabf9f4fde32fe3d80 24c0170813d0d090ccc4fd965cbd09fc");
inline const auto kReflectorMode4 = hex_octets(
    "8f05ac6033d5635ef3f9a39943919c3b c63728d405ec4ed66d84efc7b73bb56c"
    "68fa0ca3ede0c9d14f423930b0f468d8 4638a92c511bee9bc6626abc16151f4b"
    "79e0a8b437113137626b8f26baf57ec7 05567700ea19f403c50c030fbcfadb41"
    "14542b91c714c67ec47466dc83e2f26e");

inline std::vector<uint8_t> passphrase() { return {kPassphrase.begin(), kPassphrase.end()}; }

// The keys the client puts into kToken: 16 octets for AES and 32 for HMAC. They are inputs, not
// derived from the passphrase.
inline SessionKeys session_keys() {
    SessionKeys keys;
    const auto aes = counting(0x20, 16);
    const auto mac = counting(0x30, 32);
    std::copy(aes.begin(), aes.end(), keys.aes.data());
    std::copy(mac.begin(), mac.end(), keys.hmac.data());
    return keys;
}

}  // namespace vectors
