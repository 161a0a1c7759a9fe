// A STAMP / TWAMP-Light Session-Reflector written for the client's tests: it
// answers on UDP 862 (or another port) of a loopback address as its script
// says (its numbering, reply length and timestamp format, the fate of each
// test packet) and records every datagram the client sends.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "tests/client/scripted_server.h"

namespace scripted {

struct ReflectorScript {
    int family = AF_INET;
    uint16_t port = 862;
    bool stateless = false;        // the reply number is the sender's (RFC 5357 Appendix I)
    std::size_t reply_length = 0;  // 0: the request's (at least 44, RFC 8762 section 4.6); else exactly this
    bool ptp = false;              // times in PTP format, Z set in the error estimate
    // Fates by sender sequence number, in every session: kReflect,
    // kLoseForward or kLoseBackward; missing ones are kReflect.
    std::vector<Fate> fates = {};
    // A stateful reflector that forgets its sessions: the reply to this
    // sender number, and every later one, is numbered from 0 again.
    uint32_t restart_at = std::numeric_limits<uint32_t>::max();
    // RFC 8972 TLVs of these types come back with these flags (type, flags);
    // every other TLV comes back as sent, as from an RFC 8762 reflector.
    std::vector<std::pair<uint8_t, uint8_t>> tlv_flags = {};
};

// A PTP-format reply claims a 250 us holding time across a second boundary,
// which reads as about 0.77 s if taken for NTP.
inline constexpr double kPtpHoldingMsec = 0.25;

struct ReceivedRequest {
    uint16_t source_port;
    uint8_t ttl;
    uint8_t tos;
    std::vector<uint8_t> octets;
};

class ScriptedReflector {
public:
    ScriptedReflector() = default;
    ScriptedReflector(const ScriptedReflector &) = delete;
    ScriptedReflector &operator=(const ScriptedReflector &) = delete;
    ~ScriptedReflector();

    // Binds 127.0.0.1 or ::1 at the script's port and answers in a thread
    // of its own until finish() (or a bound of 40 s).
    bool start(const ReflectorScript &script, std::string *error);

    // Stops answering; every request received, in order.
    const std::vector<ReceivedRequest> &finish();

private:
    void play();

    ReflectorScript script_;
    unique_fd socket_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<ReceivedRequest> requests_;
};

}  // namespace scripted
