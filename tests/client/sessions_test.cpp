#include "client/sessions.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/sender.h"
#include "client/settings.h"
#include "common/sender/packet_codec.h"

namespace {

// PaddingLength and the place of the server octets follow from the agreed
// mode and -l: the SenderUPacket header is 14 octets, a symmetrical packet
// adds 27 zero octets (28 with DSCP-ECN).
TEST(ClientSessionRequest, PaddingAndServerOctetsFollowTheModeAndLength) {
    const struct {
        uint32_t workmode;
        std::string length;
        uint32_t padding;
        std::size_t octets_at;
    } rows[] = {
        {kModeUnauthenticated, "160", 146, 14},
        {kModeUnauthenticated | kModeDSCPECN, "160", 146, 14},  // DSCP-ECN alone adds nothing
        {kModeUnauthenticated | KModeSymmetrical, "160", 119, 41},
        {kModeUnauthenticated | KModeSymmetrical | kModeDSCPECN, "160", 118, 42},
        {kModeUnauthenticated | KModeSymmetrical | kModeDSCPECN, "41", 0xFFFFFFFF, 42},  // -1 in 32 bits
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.workmode) + " -l " + row.length);
        ClientSettings s;
        s.payload_len = static_cast<uint16_t>(std::stoi(row.length));

        sockaddr_storage local = {};
        local.ss_family = AF_INET;
        const sockaddr_storage server = local;
        const RequestSession req = build_request_session(session_request_for(s, 30001), row.workmode, local, server);
        EXPECT_EQ(ntohl(req.PaddingLength), row.padding);

        PacketFormat format;
        format.workmode = row.workmode;
        format.length = kMaxTestPacket;
        format.server_octets = htons(0x1234);
        PacketCodec codec(format, nullptr, nullptr);
        ASSERT_TRUE(codec.build(7, 0));
        const std::vector<uint8_t> octets(codec.packet().begin(), codec.packet().end());
        EXPECT_EQ(octets[row.octets_at], 0x12);
        EXPECT_EQ(octets[row.octets_at + 1], 0x34);
        // Everything between the header and the server octets stays zero.
        EXPECT_EQ(std::vector<uint8_t>(octets.begin() + 14, octets.begin() + static_cast<long>(row.octets_at)),
                  std::vector<uint8_t>(row.octets_at - 14, 0));
    }
}

}  // namespace
