/*
 * Turns the asked STAMP extensions into packet octets in two stages around the clock read. At
 * start-up take_stamp_tlv fills the settings, the length functions judge the packet size, and
 * load_stamp_sender_key sets the key state shared by the later calls. For each packet
 * write_stamp_request lays out everything that does not depend on T1, then send_stamp_packet adds
 * T1 and, with a key, the base HMAC just before sendto. The size must have passed
 * stamp_extension_length_refusal first, since the writer does no bounds check of its own.
 */
#include "client/stamp_extensions.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/security/stamp_key_file.h"
#include "common/stamp.h"
#include "common/stamp_auth.h"
#include "common/stamp_tlv.h"
#include "common/timestamp.h"

namespace {

constexpr std::size_t kLocationTlvLength = kStampTlvHeaderLength + kStampLocationPortsLength +
                                           2 * sizeof(StampAddressSubTlv);
constexpr std::size_t kHmacTlvLength = kStampTlvHeaderLength + kStampHmacTlvLength;

// Holds a usable key only while g_keyed is true; stamp_sender_key hides it otherwise.
HmacSha256 g_key;
bool g_keyed = false;
void (*g_before_send)(uint32_t) = nullptr;

// Goes by the loaded key, while stamp_extension_length goes by the key file setting; the two agree
// once load_stamp_sender_key has succeeded with the same settings.
std::size_t base_length() { return g_keyed ? kStampAuthBaseLength : kStampBaseLength; }

// Must add up exactly what write_stamp_request lays out for the same settings. Extra Padding and
// the HMAC TLV are left out because they depend on the packet length and on the key. A TLV added
// to one function needs its counterpart in the other.
std::size_t tlv_length(const StampExtensionSettings &ext) {
    std::size_t n = 0;
    n += ext.location ? kLocationTlvLength : 0;
    n += ext.timestamp_info ? kStampTlvHeaderLength + kStampTimestampInfoLength : 0;
    n += ext.cos ? kStampTlvHeaderLength + kStampClassOfServiceLength : 0;
    n += ext.direct ? kStampTlvHeaderLength + kStampDirectMeasurementLength : 0;
    n += ext.follow_up ? kStampTlvHeaderLength + kStampFollowUpLength : 0;
    return n;
}

// RFC 8972 section 4.8: authenticated packets carry the HMAC TLV whenever
// they carry a TLV other than one Extra Padding.
bool needs_hmac_tlv(const StampExtensionSettings &ext, bool keyed) { return keyed && ext.any_tlv(); }

// Returns the start of the value, not of the next TLV, so callers step over the value themselves.
// The length is in host order and excludes the header. Zeroing the value means a nested sub-TLV
// has to be written after its enclosing header, or it would be wiped.
uint8_t *put_header(uint8_t *at, uint8_t type, uint16_t length) {
    const StampTlvHeader header = {kStampTlvFlagUnrecognized, type, htons(length)};
    std::memcpy(at, &header, sizeof header);
    std::memset(at + sizeof header, 0, length);  // RFC 8972 section 4.2, 4.3: the sender fills nothing else
    return at + sizeof header;
}

}  // namespace

const char *take_stamp_tlv(const char *value, StampExtensionSettings *ext) {
    const std::string text(value);
    if (text == "location") {
        ext->location = true;
    } else if (text == "timestamp-info") {
        ext->timestamp_info = true;
    } else if (text == "direct") {
        ext->direct = true;
    } else if (text == "follow-up") {
        ext->follow_up = true;
    } else if (text.rfind("cos=", 0) == 0) {
        char *end = nullptr;
        const long dscp = strtol(text.c_str() + 4, &end, 10);
        // The size test catches a bare "cos=", where strtol gives 0 and stops at the terminator as
        // if a number had been read. "cos=46" stores 46, "cos=46x" fails because parsing stops at
        // the x, and an overflowing number is clamped by strtol to a limit outside 0 to 63.
        if (text.size() == 4 || *end != '\0' || dscp < 0 || dscp > 63) {
            return "cos takes a DSCP from 0 to 63 (cos=DSCP)";
        }
        // The optional tells "not asked" from DSCP 0, so "cos=0" still produces a TLV; a repeated
        // cos replaces the earlier value.
        ext->cos = static_cast<uint8_t>(dscp);
    } else {
        return "not one of location, timestamp-info, cos=DSCP, direct, follow-up";
    }
    return nullptr;
}

std::size_t stamp_extension_length(const StampExtensionSettings &ext) {
    // Read from the settings rather than g_keyed, so a length can be checked before the key is
    // loaded.
    const bool keyed = ext.key_file != nullptr;
    return (keyed ? kStampAuthBaseLength : kStampBaseLength) + tlv_length(ext) +
           (needs_hmac_tlv(ext, keyed) ? kHmacTlvLength : 0);
}

const char *stamp_extension_length_refusal(const StampExtensionSettings &ext, std::size_t length) {
    // Static so that the returned pointer outlives the call; the next refusal that builds a text
    // overwrites it.
    static std::string why;
    const std::size_t needed = stamp_extension_length(ext);
    // Tested first so that the unsigned subtraction further down cannot wrap.
    if (length < needed) {
        why = "the asked TLVs need " + std::to_string(needed) + " octets";
        return why.c_str();
    }
    // Leftover octets can only become an Extra Padding TLV, which needs a full header. With the
    // bare 44-octet base, 44 passes, 45 to 47 are refused, and 48 passes with a padding TLV whose
    // value is empty.
    if (length != needed && length - needed < kStampTlvHeaderLength) {
        why = "no room for an Extra Padding TLV after the " + std::to_string(needed) + " octets of the TLVs (" +
              std::to_string(needed + 1) + " to " + std::to_string(needed + 3) + ")";
        return why.c_str();
    }
    if (length > kStampMaxPacket) {
        return "longer than 1472 octets";
    }
    return nullptr;
}

bool load_stamp_sender_key(const char *progname, const StampExtensionSettings &ext) {
    // Cleared first and set again only after set_key succeeds, so a failed load leaves no key on
    // offer.
    g_keyed = false;
    if (ext.key_file == nullptr) {
        return true;
    }
    std::vector<StampKeyLine> lines;
    const StampKeyFileResult result = load_stamp_key_file(ext.key_file, false, &lines);
    if (!result.ok()) {
        fprintf(stderr, "%s: --stamp-key-file: %s\n", progname, stamp_key_file_error_text(ext.key_file, result).c_str());
        return false;
    }
    if (!g_key.set_key(lines.front().key.span())) {
        fprintf(stderr, "%s: --stamp-key-file %s: the HMAC-SHA-256 key cannot be set up\n", progname, ext.key_file);
        return false;
    }
    g_keyed = true;
    return true;
}

const HmacSha256 *stamp_sender_key() { return g_keyed ? &g_key : nullptr; }

void write_stamp_request(uint8_t *packet, std::size_t length, uint32_t index, uint16_t error_estimate,
                         const StampExtensionSettings &ext) {
    std::memset(packet, 0, length);
    const uint32_t seq = htonl(index);
    const uint16_t estimate = htons(error_estimate);
    const uint16_t ssid = htons(ext.ssid);
    if (g_keyed) {
        StampAuthSenderPacket base = {};
        base.seq_number = seq;
        base.error_estimate = estimate;
        base.ssid = ssid;
        std::memcpy(packet, &base, sizeof base);
    } else {
        StampSenderPacket base = {};
        base.seq_number = seq;
        base.error_estimate = estimate;
        base.ssid = ssid;
        std::memcpy(packet, &base, sizeof base);
    }
    // From here on, at marks the next free octet, and each block moves it past the TLV it wrote.
    uint8_t *at = packet + base_length();
    if (ext.location) {
        uint8_t *value = put_header(at, kStampTlvLocation,
                                    static_cast<uint16_t>(kLocationTlvLength - kStampTlvHeaderLength));
        // The two address sub-TLVs sit behind the ports inside the Location value, which the outer
        // put_header has already zeroed.
        put_header(value + kStampLocationPortsLength, kStampSubDestinationIp, kStampAddressSubLength);
        put_header(value + kStampLocationPortsLength + sizeof(StampAddressSubTlv), kStampSubSourceIp,
                   kStampAddressSubLength);
        at += kLocationTlvLength;
    }
    if (ext.timestamp_info) {
        at = put_header(at, kStampTlvTimestampInfo, kStampTimestampInfoLength) + kStampTimestampInfoLength;
    }
    if (ext.cos) {
        uint8_t *value = put_header(at, kStampTlvClassOfService, kStampClassOfServiceLength);
        const StampClassOfService cos = make_stamp_cos({*ext.cos, 0, 0, 0});
        std::memcpy(value, &cos, sizeof cos);
        at = value + kStampClassOfServiceLength;
    }
    if (ext.direct) {
        uint8_t *value = put_header(at, kStampTlvDirectMeasurement, kStampDirectMeasurementLength);
        // The index counts from 0, so the first packet reports 1.
        const uint32_t sent = htonl(index + 1);  // S_TxC: this session's packets so far, this one included
        std::memcpy(value, &sent, sizeof sent);
        at = value + kStampDirectMeasurementLength;
    }
    if (ext.follow_up) {
        at = put_header(at, kStampTlvFollowUp, kStampFollowUpLength) + kStampFollowUpLength;
    }
    const bool hmac_tlv = needs_hmac_tlv(ext, g_keyed);
    // Where the padding must stop: the packet's end, less the room kept for the HMAC TLV.
    // Unauthenticated with only an SSID and 160 octets, at is at 44 and end at 160, so the padding
    // TLV spans 116 octets and its length field says 112. An accepted length leaves either no gap
    // or at least a header's worth, which keeps that subtraction from going negative.
    uint8_t *end = packet + length - (hmac_tlv ? kHmacTlvLength : 0);
    if (end > at) {  // Extra Padding fills the rest, before the HMAC TLV so that it is covered
        put_header(at, kStampTlvExtraPadding, static_cast<uint16_t>(end - at - kStampTlvHeaderLength));
        at = end;
    }
    if (hmac_tlv) {
        uint8_t *mac = put_header(at, kStampTlvHmac, kStampHmacTlvLength);
        // The covered area ends at at, which still points to the HMAC TLV's own header, so that
        // TLV is not part of its own input.
        const uint8_t *area = packet + base_length();
        // It covers the Sequence Number and the TLVs before it, not T1:
        // computed here, before the clock is read.
        g_key.compute({packet, 4}, {area, static_cast<std::size_t>(at - area)},
                      std::span<uint8_t, kStampHmacLength>(mac, kStampHmacLength));
    }
}

ssize_t send_stamp_packet(int socket, uint8_t *packet, std::size_t length, const sockaddr_storage &destination,
                          uint32_t index, TWAMPTimestamp *t1) {
    *t1 = get_timestamp();  // the last fields filled, right before the send
    // The two base layouts keep the time at different offsets. Sealing comes after T1 is copied
    // in, because changing the base afterwards would leave its HMAC not matching.
    if (g_keyed) {
        std::memcpy(packet + offsetof(StampAuthSenderPacket, time), t1, sizeof *t1);
        seal_stamp_packet(g_key, packet);
    } else {
        std::memcpy(packet + offsetof(StampSenderPacket, time), t1, sizeof *t1);
    }
    // Called once T1 is fixed and the packet sealed, so time spent in the hook counts as delay
    // after the clock read.
    if (g_before_send != nullptr) {
        g_before_send(index);
    }
    return sendto(socket, packet, length, 0, reinterpret_cast<const sockaddr *>(&destination),
                  address_length(destination.ss_family));
}

void set_stamp_before_send(void (*hook)(uint32_t index)) { g_before_send = hook; }
