// The reflector's TLV answers against the RFC 8972 test vectors: request
// octets in, reply octets out, each with the receive context it states.
#include "server/stamp_tlv_answer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/security/stamp_auth.h"
#include "server/stamp_reply.h"
#include "tests/common/address_from_text.h"
#include "tests/common/hex_octets.h"

namespace {

using Octets = std::vector<uint8_t>;

// Two hex digits per octet: zeros(28) takes a 16-octet prefix to the 44-octet base.
std::string zeros(std::size_t octets) { return std::string(2 * octets, '0'); }

// The literal HMACs in C2, C3 and C4 hold under this key; changing one octet of it breaks them.
const Octets kKey = hex_octets("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");

TWAMPTimestamp ntp(uint32_t seconds, uint32_t fraction) { return {htonl(seconds), htonl(fraction)}; }

// Rows fill these fields by position, so a field that is added or moved shifts the meaning of the
// rows below. The last three have defaults and may be left out.
struct Vector {
    const char *name;
    std::string request;
    std::string reply;
    // A stateful row gives the reflector's own count here; the stateless row Ds repeats the
    // request's number, 9.
    uint32_t reflector_seq;
    uint32_t seconds;  // of T2 and T3: e93c7f00 + n
    // Runs after the context is set to stateful and before the key is attached, so a row can
    // override the first but not an authenticated row's key.
    std::function<void(StampTlvContext &)> context;
    bool authenticated = false;
    // In order: class of service answered, DSCP for the reply, follow-up asked for, integrity
    // failed, malformed. The default expects none of them.
    StampTlvAnswer answer = {};
    // The last row sets it to the authenticated base length, because its expected base HMAC is
    // just zeros used as filler.
    std::size_t compare_from = 0;  // octets before it have no vector
};

// The context of vector A: 203.0.113.7:50000 (after a NAT) to 198.51.100.2:862.
void nat_ipv4(StampTlvContext &c) {
    // In the expected replies this sender reads cb007107 with port c350, and the local end
    // c6336402 with port 035e. The Location TLV's first word is therefore 035ec350, the
    // reflector's port first.
    c.sender = address_of("203.0.113.7", 50000);
    c.local = address_of("198.51.100.2", 862);
}

// DSCP 10 fills the upper six bits and ECN 2 the lower two, giving 0x2a. In B1's answer b8a8, the
// bits read 101110 (46, requested), 001010 (10, received), 10 (ECN) and 00 (not denied).
void received_af11_ect0(StampTlvContext &c) { c.received_tos = 10 << 2 | 2; }

// Runs one vector through the reply steps in order: build the base, set T3, answer the TLVs, then
// seal if authenticated. Returns the reply octets and hands the TLV outcome back through
// answer_out.
Octets answer(const Vector &v, StampTlvAnswer *answer_out) {
    const Octets request = hex_octets(v.request);
    StampTlvContext context;
    context.stateful = true;
    v.context(context);
    HmacSha256 key;
    EXPECT_TRUE(key.set_key(kKey));
    if (v.authenticated) {
        // The context keeps a pointer to the local key, which has to outlive the TLV step below.
        context.key = &key;
        context.authenticated = true;
    }
    const uint32_t seconds = 0xe93c7f00 + v.seconds;
    // T2 and T3 share a second and differ in the fraction, 80100000 against 80110000, so swapping
    // them would show. The 64 is the received TTL, 0x40 in the reply.
    const StampReflection reflection = {v.reflector_seq, ntp(seconds, 0x80100000), 0x9403, 64};
    StampReply reply;
    std::size_t length;
    if (v.authenticated) {
        length = build_stamp_auth_reply(request.data(), request.size(), reflection, &reply);
        set_stamp_auth_send_time(&reply, ntp(seconds, 0x80110000));
    } else {
        length = build_stamp_reply(request.data(), request.size(), reflection, &reply);
        set_stamp_send_time(&reply, ntp(seconds, 0x80110000));
    }
    // The reply is as long as the request, which holds because no request here is shorter than its
    // base.
    EXPECT_EQ(length, request.size());
    // Where the TLVs begin: octet 44, or octet 112 when authenticated (96 octets of fields and a
    // 16-octet HMAC).
    const std::size_t base = v.authenticated ? kStampAuthBaseLength : kStampBaseLength;
    *answer_out = answer_stamp_tlvs(request.data(), reply.octets, base, length, context);
    if (v.authenticated) {
        // Sealing comes last because the base HMAC covers the sequence number and T3, which must
        // already be in place.
        EXPECT_TRUE(seal_stamp_packet(key, reply.octets));
    }
    return Octets(reply.octets, reply.octets + length);
}

// Sequence number 7, with SSID 1234 in octets 14-15 after the error estimate 9601. TLVs are
// appended straight after the zeros.
const std::string kBase7 = "00000007 e93c7f00 80000000 96011234" + zeros(28);
// Octets 24-37 repeat the request's first 14 octets; the SSID is echoed in 14-15 and the TTL
// stands at octet 40.
const std::string kReply7 = "00000000 e93c7f00 80110000 94031234 e93c7f00 80100000 00000007 e93c7f00 80000000 9601 0000 40000000";

// The authenticated base of a request with Sequence Number 8 at e93c7f01
// 80000000, and of its second reply (Reflector Sequence Number 1 or 2).
std::string auth_request(const char *seq, const char *hmac) {
    // The 68 zeros end the fields at octet 96, where the HMAC starts.
    return std::string(seq) + zeros(12) + "e93c7f01 80000000 96011234" + zeros(68) + hmac;
}
std::string auth_reply(const char *seq, const char *hmac) {
    // The request's sequence number lands at octet 48 and the TTL at octet 80; the HMAC again
    // starts at 96.
    return std::string(seq) + zeros(12) + "e93c7f01 80110000 94031234 00000000 e93c7f01 80100000" + zeros(8) +
           "00000008" + zeros(12) + "e93c7f01 80000000 9601" + zeros(6) + "40" + zeros(15) + hmac;
}

// The first octet of a TLV holds its flags: 80 is U (not recognized), 40 is M (malformed), 20 is I
// (integrity failed). Requests set U, and an answered TLV comes back with 00. Thus c0 is a
// malformed TLV with U still set, and a0 one that failed integrity.
TEST(StampTlvAnswer, TheVectors) {
    const Vector vectors[] = {
        // A, but a UDP socket sees no source MAC: sub-TLV 3 with zeros, as A6.
        {"A location IPv4 behind a NAT",
         kBase7 + "80020038 00000000 80010008" + zeros(8) + "80040010" + zeros(16) + "80070010" + zeros(16),
         kReply7 + "00020038 035ec350 00030008" + zeros(8) + "00050010 c6336402" + zeros(12) + "00080010 cb007107" +
             zeros(12),
         0, 0, nat_ipv4},
        {"A6 location IPv6",
         kBase7 + "80020038 00000000 80010008" + zeros(8) + "80040010" + zeros(16) + "80070010" + zeros(16),
         kReply7 + "00020038 035ec350 00030008" + zeros(8) + "00060010 20010db8000000000000000000000002" +
             "00090010 20010db8000000000000000000000001",
         0, 0,
         [](StampTlvContext &c) {
             // An IPv6 pair turns the address answers into sub-TLV types 6 and 9, where IPv4 gives
             // 5 and 8.
             c.sender = address_of("2001:db8::1", 50000);
             c.local = address_of("2001:db8::2", 862);
         }},
        {"location answer types are answered as requests; IPv4-mapped is IPv4",
         kBase7 + "80020038 00000000 80030008" + zeros(8) + "80060010" + zeros(16) + "80090010" + zeros(16),
         kReply7 + "00020038 035ec350 00030008" + zeros(8) + "00050010 c6336402" + zeros(12) + "00080010 cb007107" +
             zeros(12),
         0, 0,
         [](StampTlvContext &c) {
             // The request names types 6 and 9, yet the answer uses 5 and 8: the family comes from
             // the unmapped address, not from the type asked for.
             c.sender = address_of("::ffff:203.0.113.7", 50000);
             c.local = address_of("::ffff:198.51.100.2", 862);
         }},
        {"B1 class of service permitted",
         "00000008 e93c7f01 80000000 96011234" + zeros(28) + "80040004 b8000000",
         "00000001 e93c7f01 80110000 94031234 e93c7f01 80100000 00000008 e93c7f01 80000000 9601 0000 40000000"
         "00040004 b8a80000",
         1, 1, received_af11_ect0, false, {true, 46, false, false, false}},
        {"B2 class of service denied",
         "00000008 e93c7f01 80000000 96011234" + zeros(28) + "80040004 b8000000",
         "00000001 e93c7f01 80110000 94031234 e93c7f01 80100000 00000008 e93c7f01 80000000 9601 0000 40000000"
         "00040004 b8a90000",
         1, 1,
         [](StampTlvContext &c) {
             received_af11_ect0(c);
             // Clears bit 46 alone. The answer then ends in 9 instead of 8 (b8a9), the denied
             // mark, and the reply's DSCP falls back to the received 10.
             c.permitted_dscp = ~(uint64_t{1} << 46);
         },
         false, {true, 10, false, false, false}},
        {"D follow-up telemetry",
         "00000009 e93c7f02 80000000 96011234" + zeros(28) + "80070010" + zeros(16),
         "00000005 e93c7f02 80110000 94031234 e93c7f02 80100000 00000009 e93c7f02 80000000 9601 0000 40000000"
         "00070010 00000004 e93c7f01 80118000 01000000",
         5, 2,
         [](StampTlvContext &c) {
             // The follow-up describes the previous reply, number 4 sent in second e93c7f01, while
             // the present reply is number 5 a second later.
             c.follow_up_known = true;
             c.follow_up_seq = 4;
             c.follow_up_time = ntp(0xe93c7f01, 0x80118000);
             c.follow_up_mode = kStampMethodHardware;
         },
         false, {false, 0, true, false, false}},
        {"Ds follow-up from a stateless reflector",
         "00000009 e93c7f02 80000000 96011234" + zeros(28) + "80070010" + zeros(16),
         "00000009 e93c7f02 80110000 94031234 e93c7f02 80100000 00000009 e93c7f02 80000000 9601 0000 40000000"
         "00070010" + zeros(16),
         9, 2,
         [](StampTlvContext &c) {
             // Follow-up data is supplied on purpose: a stateless reflector must still answer with
             // zeros, though the TLV counts as recognized and follow_up is reported.
             c.stateful = false;
             c.follow_up_known = true;
             c.follow_up_seq = 4;
         },
         false, {false, 0, true, false, false}},
        {"Dm follow-up with Length 12",
         "00000009 e93c7f02 80000000 96011234" + zeros(28) + "8007000c deadbeef 01020304 05060708",
         "00000005 e93c7f02 80110000 94031234 e93c7f02 80100000 00000009 e93c7f02 80000000 9601 0000 40000000"
         "c007000c" + zeros(12),
         5, 2, [](StampTlvContext &) {}, false, {false, 0, false, false, true}},
        {"E1 timestamp information",
         kBase7 + "80030004 00000000", kReply7 + "00030004 02010202", 0, 0,
         [](StampTlvContext &c) { c.timestamp_info = {2, 1, 2, 2}; }},
        {"E2 direct measurement",
         kBase7 + "8005000c 000003e8 00000000 00000000", kReply7 + "0005000c 000003e8 000003e5 000007d0", 0, 0,
         [](StampTlvContext &c) {
             // 997 and 2000 appear as 3e5 and 7d0 behind the sender's own 3e8. The next row leaves
             // the counters unknown, and its TLV returns unchanged with U set.
             c.counters_known = true;
             c.rx_count = 997;
             c.tx_count = 2000;
         }},
        {"direct measurement without counters", kBase7 + "8005000c 000003e8 00000000 00000000",
         kReply7 + "8005000c 000003e8 00000000 00000000", 0, 0, [](StampTlvContext &) {}},
        {"E3 access report", kBase7 + "80060004 10010000", kReply7 + "00060004 10010000", 0, 0,
         [](StampTlvContext &) {}},
        {"E4 access report with ID 3", kBase7 + "80060004 30010000", kReply7 + "80060004 30010000", 0, 0,
         [](StampTlvContext &) {}},
        {"E5 unknown type then extra padding", kBase7 + "80f00004 aabbccdd 80010004 00000000",
         kReply7 + "80f00004 aabbccdd 00010004 00000000", 0, 0, [](StampTlvContext &) {}},
        {"E6 class of service cut by the end", kBase7 + "80010004 00000000 80040004 0000",
         kReply7 + "00010004 00000000 c0040004 0000", 0, 0, [](StampTlvContext &) {}, false,
         {false, 0, false, false, true}},
        {"E7 location with an unknown sub-TLV",
         kBase7 + "80020020 00000000 80f10004 00000000 80070010" + zeros(16),
         kReply7 + "00020020 035ec350 80f10004 00000000 00080010 cb007107" + zeros(12), 0, 0, nat_ipv4},
        {"E8 location with a bad sub-TLV length, then class of service",
         kBase7 + "80020010 00000000 80040008" + zeros(8) + "80040004 b8000000",
         kReply7 + "c0020010 00000000 c0040008" + zeros(8) + "80040004 b8000000", 0, 0, nat_ipv4, false,
         {false, 0, false, false, true}},
        {"V7 extra padding longer than the packet", kBase7 + "8001000c" + zeros(8),
         kReply7 + "c001000c" + zeros(8), 0, 0, [](StampTlvContext &) {}, false, {false, 0, false, false, true}},
        {"a truncated header after a TLV", kBase7 + "80010000 8001", kReply7 + "00010000 c001", 0, 0,
         [](StampTlvContext &) {}, false, {false, 0, false, false, true}},
        // By policy (--stamp-location) the addresses, or the ports too, go
        // unreported: the answer types of their family with zeros.
        {"A location with the ports only",
         kBase7 + "80020038 00000000 80010008" + zeros(8) + "80040010" + zeros(16) + "80070010" + zeros(16),
         kReply7 + "00020038 035ec350 00030008" + zeros(8) + "00050010" + zeros(16) + "00080010" + zeros(16), 0, 0,
         [](StampTlvContext &c) {
             // Real addresses are set first, so the zeros in the reply come from the policy and
             // not from an empty context.
             nat_ipv4(c);
             c.location = StampLocationReport::kPorts;
         }},
        {"A location reporting nothing",
         kBase7 + "80020038 00000000 80010008" + zeros(8) + "80040010" + zeros(16) + "80070010" + zeros(16),
         kReply7 + "00020038 00000000 00030008" + zeros(8) + "00050010" + zeros(16) + "00080010" + zeros(16), 0, 0,
         [](StampTlvContext &c) {
             // Here the port word is zero as well, but types 5 and 8 still tell the address
             // family.
             nat_ipv4(c);
             c.location = StampLocationReport::kNone;
         }},
        // An HMAC TLV whose Length is not 16 is malformed (RFC 8972 sections 4
        // and 4.8): M, processing stops, the rest is copied; what precedes it
        // cannot be verified and comes back unprocessed.
        {"an HMAC TLV of Length 12 is malformed",
         kBase7 + "80040004 b8000000 8008000c" + zeros(12) + "80010004 00000000",
         kReply7 + "80040004 b8000000 c008000c" + zeros(12) + "80010004 00000000", 0, 0, received_af11_ect0, false,
         {false, 0, false, false, true}},
        {"an HMAC TLV without a key fails integrity", kBase7 + "80040004 b8000000 80080010" + zeros(16),
         kReply7 + "a0040004 b8000000 a0080010" + zeros(16), 0, 0, [](StampTlvContext &) {}, false,
         {false, 0, false, true, false}},
        {"C2 authenticated class of service and HMAC TLV",
         auth_request("00000008", "a3b9173ae19ae49f482b42dba2b167ef") +
             "80040004 b8000000 80080010 73fffbb0e132d8feda8722e8f7b8bf92",
         auth_reply("00000001", "c77f09ab4173ff4673b6a1427ee969a3") +
             "00040004 b8a80000 00080010 9f09f10893307a02eefab026c5946a93",
         1, 1, received_af11_ect0, true, {true, 46, false, false, false}},
        {"C3 authenticated, the HMAC TLV does not verify",
         auth_request("00000008", "a3b9173ae19ae49f482b42dba2b167ef") +
             "80040004 bc000000 80080010 73fffbb0e132d8feda8722e8f7b8bf92",
         auth_reply("00000002", "e0fcb56bcb0539afbeb2ab3979cb1381") +
             "a0040004 bc000000 a0080010 73fffbb0e132d8feda8722e8f7b8bf92",
         2, 1, received_af11_ect0, true, {false, 0, false, true, false}},
        {"authenticated TLVs without an HMAC TLV fail integrity",
         auth_request("00000008", "a3b9173ae19ae49f482b42dba2b167ef") + "80040004 b8000000",
         auth_reply("00000002", zeros(16).c_str()) + "a0040004 b8000000", 2, 1, received_af11_ect0, true,
         {false, 0, false, true, false}, kStampAuthBaseLength},
    };
    for (const Vector &v : vectors) {
        SCOPED_TRACE(v.name);
        StampTlvAnswer got;
        Octets reply = answer(v, &got);
        const Octets expected = hex_octets(v.reply);
        // Guards the iterator ranges below. A mismatch leaves the whole test, so later rows do not
        // run.
        ASSERT_EQ(reply.size(), expected.size());
        EXPECT_EQ(Octets(reply.begin() + static_cast<std::ptrdiff_t>(v.compare_from), reply.end()),
                  Octets(expected.begin() + static_cast<std::ptrdiff_t>(v.compare_from), expected.end()));
        // These results are not visible in the TLV octets alone. For E8 they show that a valid
        // class of service TLV behind a malformed one has no effect.
        EXPECT_EQ(got.cos, v.answer.cos);
        EXPECT_EQ(got.reply_dscp, v.answer.reply_dscp);
        EXPECT_EQ(got.follow_up, v.answer.follow_up);
        EXPECT_EQ(got.integrity_failed, v.answer.integrity_failed);
        EXPECT_EQ(got.malformed, v.answer.malformed);
    }
}

TEST(StampTlvAnswer, C4OneExtraPaddingNeedsNoHmacTlv) {
    // Authenticated, Sequence Number 9, one Extra Padding TLV: the base
    // HMACs of the vector, the TLV answered without an HMAC TLV.
    const std::string request = "00000009" + zeros(12) + "e93c7f00 80000000 96011234" + zeros(68) +
                                "efbce8ec544fce46d7025522a339b176 80010008" + zeros(8);
    const std::string reply = "00000003" + zeros(12) + "e93c7f00 80110000 94031234 00000000 e93c7f00 80100000" +
                              zeros(8) + "00000009" + zeros(12) + "e93c7f00 80000000 9601" + zeros(6) + "40" +
                              zeros(15) + "c67ed681ad028ec50750a1b97e26e54b 00010008" + zeros(8);
    HmacSha256 key;
    ASSERT_TRUE(key.set_key(kKey));
    // Checks the vector's own base HMAC against the key; answer() marks the context authenticated
    // without verifying the request.
    ASSERT_TRUE(stamp_packet_verifies(key, hex_octets(request).data()));
    // Leaves compare_from at 0, so the sealed base HMAC is compared too.
    const Vector v{"C4", request, reply, 3, 0, [](StampTlvContext &) {}, true};
    StampTlvAnswer got;
    EXPECT_EQ(answer(v, &got), hex_octets(reply));
    // Contrast with the last row of the table, where a class of service TLV without an HMAC TLV
    // fails integrity.
    EXPECT_FALSE(got.integrity_failed);
}

}  // namespace
