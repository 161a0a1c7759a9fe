// The STAMP reflector's log lines: a session's end with its forward loss,
// and the summaries that stand in for lines a flood would otherwise cause.
// Each fills a caller's buffer (no allocation) and returns its length.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "server/stamp_reply.h"
#include "server/stamp_sessions.h"

inline constexpr std::size_t kStampLineLength = 256;
using StampLine = char[kStampLineLength];

// Datagrams the reflector dropped unanswered, by reason.
struct StampDropCounts {
    uint64_t not_allowed = 0;  // sender outside every --allow prefix
    uint64_t too_short = 0;    // fewer than 14 octets
    uint64_t too_long = 0;     // cut by the kernel: longer than 1472 octets
    uint64_t not_unicast = 0;  // sent to a broadcast or multicast address
    uint64_t unauthenticated = 0;  // authenticated mode: no key, shorter than 112 octets, or a bad HMAC
    bool authenticated = false;    // the reflector is in authenticated mode: its line says so

    uint64_t total() const { return not_allowed + too_short + too_long + not_unicast + unauthenticated; }
    void count(StampVerdict verdict);  // too_short or too_long; kAnswer counts nothing
};

// "STAMP session [ADDRESS]:PORT, FW Lost packets: L/N, FW Loss Ratio: R%\n",
// the form of the TWAMP session-end line, followed by
// "STAMP session [ADDRESS]:PORT, Duplicates: D\n" when D is not 0.
std::size_t stamp_session_end_line(const StampSession &session, StampLine &line);

// "N STAMP sessions evicted\n".
std::size_t stamp_evicted_line(uint64_t evicted, StampLine &line);

// "N more STAMP session ends not shown\n": the lines the rate cap held back.
std::size_t stamp_held_back_line(uint64_t held_back, StampLine &line);

// "STAMP datagrams dropped: T (outside --allow: A, shorter than 14 octets: S,
// longer than 1472 octets: L, to broadcast or multicast: M)\n", in
// authenticated mode with ", failing authentication: F" before the ")".
std::size_t stamp_dropped_line(const StampDropCounts &counts, StampLine &line);

// "[ADDRESS] STAMP datagram from outside --allow dropped\n" (the -v trace).
std::size_t stamp_not_allowed_line(const sockaddr_storage &sender, StampLine &line);
