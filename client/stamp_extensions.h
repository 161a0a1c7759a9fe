// The STAMP Session-Sender's optional extensions: the RFC 8972 TLVs it asks
// for (--stamp-tlv), its SSID (--stamp-ssid, section 3) and authenticated
// mode (--stamp-key-file, RFC 8762 section 4.4). Settings are written while
// the command line is parsed and the key loaded once at start-up; the packet
// writer and the send are used by the STAMP packet format.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/security/hmac_sha256.h"
#include "common/twamp.h"

struct StampExtensionSettings {
    bool location = false;        // --stamp-tlv location
    bool timestamp_info = false;  // --stamp-tlv timestamp-info
    std::optional<uint8_t> cos;   // --stamp-tlv cos=DSCP
    bool direct = false;          // --stamp-tlv direct
    bool follow_up = false;       // --stamp-tlv follow-up
    uint16_t ssid = 0;            // --stamp-ssid, host order; 0: none
    const char *key_file = nullptr;  // --stamp-key-file: authenticated mode

    bool any_tlv() const { return location || timestamp_info || cos || direct || follow_up; }
};

// Takes one --stamp-tlv value into *ext; nullptr, or why it is refused.
const char *take_stamp_tlv(const char *value, StampExtensionSettings *ext);

// The octets a packet needs for the base (44, or 112 authenticated) and the
// asked TLVs, the HMAC TLV included where authenticated mode needs it.
std::size_t stamp_extension_length(const StampExtensionSettings &ext);

// nullptr when `length` holds the base and the TLVs, with room for an Extra
// Padding TLV (at least 4 octets) in what is left, else why not.
const char *stamp_extension_length_refusal(const StampExtensionSettings &ext, std::size_t length);

// At start-up: loads the --stamp-key-file key (one KEY line). False after
// one line on standard error naming the file and line; true without a file.
bool load_stamp_sender_key(const char *progname, const StampExtensionSettings &ext);

// The key of authenticated mode, or nullptr when unauthenticated.
const HmacSha256 *stamp_sender_key();

// Writes packet `index` of `length` octets: the base (authenticated layout
// with a key) with `error_estimate` (host order), the SSID, the asked TLVs
// with U set, Extra Padding filling the rest and, authenticated, the HMAC TLV
// last. T1 and the base HMAC are left to send_stamp_packet.
void write_stamp_request(uint8_t *packet, std::size_t length, uint32_t index, uint16_t error_estimate,
                         const StampExtensionSettings &ext);

// T1 (the clock read, written into the packet), the base HMAC with a key, and
// the send to `destination`. *t1 gets the clock read. The result of the send.
ssize_t send_stamp_packet(int socket, uint8_t *packet, std::size_t length, const sockaddr_storage &destination,
                          uint32_t index, TWAMPTimestamp *t1);

// A hook between the clock read and the send, for tests that show what a
// delay there does; none by default.
void set_stamp_before_send(void (*hook)(uint32_t index));
