// The client's settings: written only while the command line is parsed,
// read-only for the rest of the run.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "common/sender/stamp_request.h"
#include "common/stamp.h"
#include "common/twamp.h"

struct ClientSettings {
    uint32_t authmode = kModeUnauthenticated;  // mode bits the client is willing to use
    int64_t port_send = 30000;                 // lowest local test port
    int64_t port_recv = 20000;                 // ReceiverPort asked of the server
    uint16_t test_sessions_no = 1;
    uint32_t test_sessions_msg = 1;            // test packets per session
    uint64_t interv_msg = 0;                   // milliseconds between packets, 0: no pause
    uint8_t dscp_snd = 0;
    uint16_t payload_len = 160;                // octets per test packet, header included
    uint16_t otbr = 0;                         // octets to be reflected (reflect-octets mode)
    uint8_t snd_tos = 0;                       // TOS octet of the test packets
    int socket_family = AF_INET;
    const char *server_name = nullptr;         // the -s argument; null when not given
    bool json = false;                         // --json: JSON Lines on standard output
    bool stamp = false;                        // --stamp: STAMP test packets, no TWAMP-Control
    uint16_t stamp_port = kStampPort;          // --stamp-port: the reflector's UDP port
    StampExtensionSettings stamp_ext;          // --stamp-tlv, --stamp-ssid, --stamp-key-file
    const char *stamp_key_file = nullptr;      // --stamp-key-file: authenticated STAMP
    const char *key_file = nullptr;            // --key-file: KEYID PASSPHRASE lines (modes 2, 4, 8)
    const char *key_id = nullptr;              // --key-id: the entry to use; none: the file's only one
    uint32_t max_count = 32768;                // --max-count: highest greeting Count accepted (RFC 5357 section 6)
    bool paced = false;                        // --paced: a packet every interv_msg whatever the replies
    uint32_t timeout_msec = 2000;              // --timeout: a packet's wait for its reflection
    uint32_t control_timeout_sec = 10;         // --control-timeout: each control step's deadline
    uint32_t report_every_sec = 0;             // --report-every: interval reports; 0: none
    bool verbose = false;                      // -v: protocol steps, per-packet lines and list
    bool quiet = false;                        // -q: no placeholder lines, no ten-packet reports
    const char *plot_file = nullptr;           // --plot: the SVG picture of the run; null: none
};

// The settings in force.
const ClientSettings &settings();

// Back to the defaults; the option parser starts here.
void reset_settings();

// Write access for the option parser only.
ClientSettings &settings_for_parsing();
