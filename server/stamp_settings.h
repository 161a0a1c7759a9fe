// The STAMP reflector's settings (--stamp and the options that go with it):
// defaults at start, written only while the command line is parsed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/stamp.h"
#include "server/allow_list.h"
#include "server/stamp_policies.h"
#include "server/stamp_sessions.h"

struct StampSettings {
    bool enabled = false;                            // --stamp
    uint16_t port = kStampPort;                      // --stamp-port, host order
    AllowList allow;                                 // --allow, in the order given
    std::size_t sessions = kStampSessionsDefault;    // --stamp-sessions
    bool stateless = false;                          // --stamp-stateless
    const char *key_file = nullptr;                  // --stamp-key-file: authenticated mode
    bool only = false;                               // --stamp-only: no TWAMP-Control listener
    std::chrono::seconds idle = kStampRefwait;       // --stamp-idle: a session idle this long ends
    uint64_t permitted_dscp = kEveryDscp;            // --stamp-cos (RFC 8972 section 4.4)
    StampLocationReport location = StampLocationReport::kAll;  // --stamp-location (section 4.2.2)
    uint8_t session_key = kStampKeyAll;              // --stamp-session-key (section 3)
};

// The settings as parsed.
const StampSettings &stamp_settings();

// The writer, used by parse_options only.
StampSettings &stamp_settings_to_parse();

// Back to the defaults, so the parser can run again.
void reset_stamp_settings();
