// The packet codec of both senders: each format's packet built and stamped,
// answered as a reflector answers it, and read back into the figures; a
// reply that does not verify is unauthenticated, one cut short is short;
// the STAMP TLVs come back through the authenticated layout; and the
// kernel's transmit time takes T1's place only for the T1 sent.
#include "common/sender/packet_codec.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <memory>
#include <vector>

#include "common/security/mode_choice.h"
#include "common/security/packet_auth.h"
#include "common/security/packet_views.h"
#include "common/security/stamp_auth.h"
#include "common/sender/packet_send.h"
#include "common/stamp.h"
#include "common/stamp_tlv.h"
#include "common/stamp_views.h"
#include "common/timestamp.h"
#include "tests/harness/loopback_udp.h"

namespace {

constexpr uint32_t kSequence = 5;
const TWAMPTimestamp kT1 = {htonl(0xe93c7f00), htonl(0x80000000)};

// kT1 plus `usec` microseconds (the fraction never carries here).
TWAMPTimestamp after_t1(uint32_t usec) {
    return {kT1.integer, htonl(ntohl(kT1.fractional) + static_cast<uint32_t>(usec * 4294.967296))};
}

struct Keys {
    Keys() {
        SessionKeys keys;
        std::memset(keys.aes.data(), 0x11, keys.aes.size());
        std::memset(keys.hmac.data(), 0x22, keys.hmac.size());
        uint8_t sid[kSidLength];
        std::memset(sid, 0x33, sizeof sid);
        sender.init(std::span<const uint8_t, kSidLength>(sid), keys);
        reflector.init(std::span<const uint8_t, kSidLength>(sid), keys);
        const uint8_t key[32] = {0x44};
        stamp.set_key(key);
    }
    TestSessionCipher sender;
    TestSessionCipher reflector;
    HmacSha256 stamp;
};

// What a reflector sends back for `request`: T2 1 ms and T3 2 ms after T1,
// its own number 9, everything after the base returned as received.
std::vector<uint8_t> reflect(const PacketFormat &format, std::vector<uint8_t> request, Keys &keys) {
    std::vector<uint8_t> reply(request.size());
    if (format.protocol == Protocol::kStamp) {
        const StampReflectorFields own = {htonl(9), htons(0x8001), after_t1(1000), 64};
        std::size_t base = kStampBaseLength;
        if (format.stamp.authenticated) {
            StampAuthSenderPacket sender;
            std::memcpy(&sender, request.data(), sizeof sender);
            StampAuthReflectorPacket out = stamp_reply_base(sender, own);
            out.time = after_t1(2000);
            std::memcpy(reply.data(), &out, sizeof out);
            base = kStampAuthBaseLength;
        } else {
            StampSenderPacket sender;
            std::memcpy(&sender, request.data(), sizeof sender);
            StampReflectorPacket out = stamp_reply_base(sender, own);
            out.time = after_t1(2000);
            std::memcpy(reply.data(), &out, sizeof out);
        }
        std::memcpy(reply.data() + base, request.data() + base, request.size() - base);
        if (format.stamp.authenticated && format.stamp.any_tlv()) {
            // The HMAC TLV, last, over the reply's own Sequence Number and the
            // TLVs before it (RFC 8972 section 4.8).
            const std::size_t mac = reply.size() - kStampHmacLength;
            keys.stamp.compute({reply.data(), 4}, {reply.data() + base, mac - kStampTlvHeaderLength - base},
                               std::span<uint8_t, kStampHmacLength>(reply.data() + mac, kStampHmacLength));
        }
        if (format.stamp.authenticated) {
            seal_stamp_packet(keys.stamp, reply.data());
        }
        return reply;
    }
    const bool sealed = test_packets_protected(format.workmode);
    SenderUPacket sender{};
    if (sealed) {
        EXPECT_EQ(open_sender_packet(keys.reflector, format.workmode, request), TestPacketCheck::kOk);
        SenderAPacket a;
        std::memcpy(&a, request.data(), request.size());
        sender = sender_view(a);
    } else {
        std::memcpy(&sender, request.data(), request.size());
    }
    ReflectorUPacket out{};
    out.seq_number = htonl(9);
    out.error_estimate = htons(0x8001);
    out.receive_time = after_t1(1000);
    out.time = after_t1(2000);
    out.sender_seq_number = sender.seq_number;
    out.sender_time = sender.time;
    out.sender_error_estimate = sender.error_estimate;
    out.sender_ttl = 64;
    if (!sealed) {
        std::memcpy(reply.data(), &out, reply.size());
        return reply;
    }
    ReflectorAPacket a = authenticated_reflector(out);
    reply.resize(std::max<std::size_t>(reply.size(), kReflectorAHeaderLength));
    std::memcpy(reply.data(), &a, reply.size());
    EXPECT_EQ(seal_reflector_packet(keys.reflector, format.workmode, reply), TestPacketCheck::kOk);
    return reply;
}

struct Row {
    const char *name;
    Protocol protocol;
    uint32_t workmode;
    bool authenticated_stamp;
    std::size_t length;
    bool protected_octets;  // a flipped octet must make it unauthenticated
};

const Row kRows[] = {
    {"unauthenticated", Protocol::kTwamp, kModeUnauthenticated, false, 41, false},
    {"authenticated", Protocol::kTwamp, kModeAuthenticated, false, 112, true},
    {"encrypted", Protocol::kTwamp, kModeEncrypted, false, 112, true},
    {"mixed", Protocol::kTwamp, kModeHybrid, false, 41, false},
    {"stamp", Protocol::kStamp, 0, false, 44, false},
    {"stamp padded", Protocol::kStamp, 0, false, 60, false},
    {"stamp authenticated", Protocol::kStamp, 0, true, 112, true},
};

TEST(PacketCodec, EveryFormatRoundTripsIntoTheFigures) {
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        Keys keys;
        PacketFormat format;
        format.protocol = row.protocol;
        format.workmode = row.workmode;
        format.length = row.length;
        format.stamp.authenticated = row.authenticated_stamp;
        auto codec = std::make_unique<PacketCodec>(format, &keys.sender, &keys.stamp);
        ASSERT_TRUE(codec->build(kSequence, 0x0101));
        ASSERT_TRUE(codec->stamp(kT1));
        const std::vector<uint8_t> request(codec->packet().begin(), codec->packet().end());
        ASSERT_EQ(request.size(), row.length);
        const std::vector<uint8_t> reply = reflect(format, request, keys);

        const ReplyReading reading = codec->read(reply.data(), reply.size(), {after_t1(3000), 60, 0x20}, nullptr);
        ASSERT_EQ(reading.check, ReplyCheck::kReflection);
        EXPECT_EQ(reading.sender_sequence, kSequence);
        EXPECT_EQ(reading.figures.reflector_number, 9u);
        // Each timestamp truncated to whole microseconds (TWAMP) or the
        // nanosecond difference truncated (STAMP): within 1 us.
        EXPECT_NEAR(static_cast<double>(reading.figures.delays.rtt_usec), 3000, 1);
        EXPECT_NEAR(reading.figures.delays.intd_usec, 1000, 1);
        EXPECT_NEAR(reading.figures.delays.fwd_usec, 1000, 1);
        EXPECT_NEAR(reading.figures.delays.swd_usec, 1000, 1);
        EXPECT_EQ(reading.figures.forward_ttl, 64);
        EXPECT_EQ(reading.figures.backward_ttl, 60);
        EXPECT_EQ(reading.figures.backward_tos, 0x20);
        EXPECT_FALSE(reading.kernel_send_time);

        if (row.protected_octets) {
            std::vector<uint8_t> flipped = reply;
            flipped[5] ^= 0x01;  // within what the HMAC covers in every protected layout
            EXPECT_EQ(codec->read(flipped.data(), flipped.size(), {after_t1(3000), 60, 0}, nullptr).check,
                      ReplyCheck::kUnauthenticated);
        }
        EXPECT_EQ(codec->read(reply.data(), 40, {after_t1(3000), 60, 0}, nullptr).check, ReplyCheck::kShort);
    }
}

TEST(PacketCodec, StampTlvsComeBackThroughTheAuthenticatedLayout) {
    Keys keys;
    PacketFormat format;
    format.protocol = Protocol::kStamp;
    format.stamp.authenticated = true;
    format.stamp.location = true;
    format.stamp.cos = 46;
    format.stamp.ssid = 0x1234;
    format.length = stamp_extension_length(format.stamp) + 8;  // and Extra Padding
    PacketCodec codec(format, nullptr, &keys.stamp);
    ASSERT_TRUE(codec.build(kSequence, 0x0101) && codec.stamp(kT1));
    const std::vector<uint8_t> request(codec.packet().begin(), codec.packet().end());
    std::vector<uint8_t> reply = reflect(format, request, keys);

    // A reflector that knows none of them returns them with U set, its HMAC
    // TLV computed over its own reply.
    const ReplyReading reading = codec.read(reply.data(), reply.size(), {after_t1(3000), 60, 0}, nullptr);
    ASSERT_EQ(reading.check, ReplyCheck::kReflection);
    EXPECT_EQ(reading.ssid, 0x1234);
    EXPECT_EQ(reading.tlvs.location, StampTlvStatus::kNotSupported);
    EXPECT_EQ(reading.tlvs.cos, StampTlvStatus::kNotSupported);
    EXPECT_NEAR(static_cast<double>(reading.figures.delays.rtt_usec), 3000, 1);

    // A TLV changed on the way: the base HMAC covers octets 0-95 only, so
    // it is a reflection, but the HMAC TLV fails and no TLV is read.
    reply[kStampAuthBaseLength + 10] ^= 0x01;
    const ReplyReading changed = codec.read(reply.data(), reply.size(), {after_t1(3000), 60, 0}, nullptr);
    EXPECT_EQ(changed.check, ReplyCheck::kReflection);
    EXPECT_EQ(changed.tlvs.location, StampTlvStatus::kIntegrityFailed);
    EXPECT_EQ(changed.tlvs.cos, StampTlvStatus::kIntegrityFailed);
}

TEST(PacketCodec, KernelTransmitTimeReplacesOnlyTheT1Sent) {
    unique_fd receiver;
    unique_fd sender;
    sockaddr_in to_in;
    ASSERT_TRUE(harness::loopback_udp(&receiver, &sender, &to_in)) << strerror(errno);
    sockaddr_storage to{};
    std::memcpy(&to, &to_in, sizeof to_in);
    TransmitTimes times(16);
    if (!times.start(sender.get())) {
        GTEST_SKIP() << "no transmit timestamps here: " << strerror(errno);
    }
    PacketFormat format;
    format.protocol = Protocol::kStamp;
    format.length = 44;
    PacketCodec codec(format, nullptr, nullptr);
    SentPacket sent;
    ASSERT_EQ(send_test_packet(sender.get(), codec, kSequence, to, &times, &sent), 44);
    std::optional<TWAMPTimestamp> kernel;
    for (int tries = 0; tries < 200 && !kernel; ++tries) {
        times.take(sender.get());
        kernel = times.kernel_time(kSequence, sent.send_time);
        if (!kernel) {
            usleep(1000);
        }
    }
    ASSERT_TRUE(kernel.has_value());
    EXPECT_GE(ntp_units(*kernel), ntp_units(sent.send_time));
    EXPECT_FALSE(times.kernel_time(kSequence, after_t1(1)).has_value());  // a T1 rewritten on the way
    EXPECT_FALSE(times.kernel_time(kSequence + 1, sent.send_time).has_value());

    // The reply of that packet: its figures count from the kernel's time.
    std::vector<uint8_t> request(codec.packet().begin(), codec.packet().end());
    Keys keys;
    std::vector<uint8_t> reply = reflect(format, request, keys);
    const ReplyReading reading = codec.read(reply.data(), reply.size(), {get_timestamp(), 64, 0}, &times);
    ASSERT_EQ(reading.check, ReplyCheck::kReflection);
    EXPECT_TRUE(reading.kernel_send_time);
}

}  // namespace
