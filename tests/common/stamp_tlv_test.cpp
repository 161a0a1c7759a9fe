// The RFC 8972 TLV walk and field codecs.
#include "common/stamp_tlv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/common/hex_octets.h"

namespace {

TEST(StampTlvWalk, FindsWholeTlvsAndStopsAtTheFirstThatDoesNotFit) {
    struct Row {
        const char *area;
        // Offsets point at the 4-octet header: flags, type, then a two-octet length that counts
        // the value alone.
        std::vector<std::size_t> offsets;  // of the TLVs found
        bool malformed;
        // Where the first TLV that does not fit begins; 0 when nothing is malformed, so it has
        // meaning only together with the flag.
        std::size_t malformed_at;
    };
    // In the E5 row the first TLV takes 4 + 4 octets, so the next starts at 8 and ends exactly at
    // 16. In E6 the header at 8 asks for 4 octets and 2 are left: the walk stops there but keeps
    // the TLV at 0.
    const Row rows[] = {
        {"", {}, false, 0},
        {"80 01 00 00", {0}, false, 0},                                      // Length 0
        {"80 f0 00 04 aa bb cc dd 80 01 00 04 00 00 00 00", {0, 8}, false, 0},  // E5
        {"80 01 00 04 00 00 00 00 80 04 00 04 00 00", {0}, true, 8},         // E6: CoS cut by the end
        {"80 01 00 0c 00 00 00 00 00 00 00 00", {}, true, 0},                // V7: Length 12, 8 left
        {"80 01 00 00 80 01", {0}, true, 4},                                 // 2 octets: no whole header
        {"80 01 ff ff", {}, true, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.area);
        const std::vector<uint8_t> area = hex_octets(row.area);
        StampTlvWalk walk;
        walk_stamp_tlvs(area.data(), area.size(), &walk);
        // Must stop the test on a mismatch, because the loop indexes row.offsets by walk.count.
        ASSERT_EQ(walk.count, row.offsets.size());
        for (std::size_t i = 0; i < walk.count; ++i) {
            EXPECT_EQ(walk.tlvs[i].offset, row.offsets[i]);
            EXPECT_EQ(walk.tlvs[i].type, area[row.offsets[i] + 1]);
        }
        EXPECT_EQ(walk.malformed, row.malformed);
        EXPECT_EQ(walk.malformed_at, row.malformed_at);
    }
}

TEST(StampTlvWalk, AFullPacketOfEmptyTlvsFitsTheTable) {
    // Zeros read as TLVs of length 0, the smallest possible at 4 octets each. That gives the
    // highest count a packet can hold, and the table has to take them all without reporting an
    // overflow.
    std::vector<uint8_t> area(kStampMaxPacket - kStampBaseLength, 0);
    StampTlvWalk walk;
    walk_stamp_tlvs(area.data(), area.size(), &walk);
    EXPECT_EQ(walk.count, kStampMaxTlvs);
    EXPECT_FALSE(walk.malformed);
}

TEST(StampTlvLength, ValidLengthsPerType) {
    struct Row {
        uint8_t type;
        uint16_t length;
        bool valid;
    };
    // Some types need an exact length: class of service takes 4 but not 8, and HMAC 16 but not 20.
    // Extra padding and type 0xF0 may be empty.
    const Row rows[] = {
        {kStampTlvExtraPadding, 0, true},     {kStampTlvLocation, 3, false},
        {kStampTlvLocation, 4, true},         {kStampTlvTimestampInfo, 3, false},
        {kStampTlvTimestampInfo, 8, true},    {kStampTlvClassOfService, 4, true},
        {kStampTlvClassOfService, 8, false},  {kStampTlvDirectMeasurement, 12, true},
        {kStampTlvDirectMeasurement, 8, false}, {kStampTlvAccessReport, 4, true},
        {kStampTlvAccessReport, 0, false},    {kStampTlvFollowUp, 16, true},
        {kStampTlvFollowUp, 12, false},       {kStampTlvHmac, 16, true},
        {kStampTlvHmac, 20, false},           {252, 3, false},
        {254, 4, true},                       {0xF0, 0, true},
    };
    for (const Row &row : rows) {
        // The casts to int matter: a uint8_t would be printed as a character.
        EXPECT_EQ(stamp_tlv_length_valid(row.type, row.length), row.valid)
            << "type " << int(row.type) << " length " << row.length;
    }
}

TEST(StampClassOfServiceCodec, FieldsOfTheVectorWord) {
    // b8 a8: DSCP1 46, DSCP2 10, ECN 2, RP 0; a9: RP 1.
    StampClassOfService cos = {};
    // In bits this is 101110 001010 10 01, which gives 46, 10, 2 and 1.
    const std::vector<uint8_t> octets = hex_octets("b8 a9 00 00");
    // Copying raw octets keeps the word in network order, as in a received packet; read_stamp_cos
    // has to convert it.
    std::memcpy(&cos, octets.data(), sizeof cos);
    const StampCosFields fields = read_stamp_cos(cos);
    EXPECT_EQ(fields.dscp1, 46);
    EXPECT_EQ(fields.dscp2, 10);
    EXPECT_EQ(fields.ecn, 2);
    EXPECT_EQ(fields.rp, 1);
    const StampClassOfService back = make_stamp_cos(fields);
    EXPECT_EQ(std::memcmp(&back, octets.data(), sizeof back), 0);
    // Every field at its maximum fills the word: 63 * 1024 + 63 * 16 + 3 * 4 + 3 = 65535. No bit
    // may spill into the reserved part.
    const StampClassOfService full = make_stamp_cos({63, 63, 3, 3});
    EXPECT_EQ(ntohs(full.word), 0xFFFF);
    EXPECT_EQ(full.reserved, 0);
}

}  // namespace
