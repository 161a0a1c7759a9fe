// What one continuous target measures, as the measurement core needs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/measure/stamp_split.h"
#include "common/security/secret.h"
#include "common/sender/packet_format.h"
#include "common/twamp.h"

struct TargetPlan {
    std::string name;
    std::string host;
    Protocol protocol = Protocol::kTwamp;
    uint16_t port = 862;                    // TWAMP-Control or STAMP port
    std::chrono::nanoseconds interval = std::chrono::seconds(1);
    std::chrono::nanoseconds timeout = std::chrono::seconds(2);
    uint16_t packet_length = 0;             // raised to the shortest the format allows
    uint8_t dscp = 0;
    bool ipv6 = false;
    std::string source;                     // an address to send from; empty: the kernel's choice
    // STAMP only: the reflector's numbering, the TLVs and SSID asked, and
    // the key of authenticated mode.
    ReflectorNumbering reflector = ReflectorNumbering::kLearned;
    StampExtensionSettings stamp;
    std::shared_ptr<const SecretBuffer> stamp_key;
    // TWAMP only.
    uint32_t mode = kModeUnauthenticated;
    std::string key_id;
    std::shared_ptr<const SecretBuffer> passphrase;  // modes 2, 4, 8
    uint16_t receiver_port = 0;
};
