// The stateful STAMP reflector's sessions (RFC 8762 section 4): one per
// 4-tuple, each with its own reflector sequence counter from 0 and the
// forward-loss counts of the TWAMP reflector. The table is bounded: a new
// session in a full table evicts the longest-idle one, and a session idle for
// REFWAIT ends (RFC 5357 section 4.2). Nothing is allocated after
// construction, so a flood of new senders costs no memory.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/twamp.h"
#include "server/forward_loss.h"

inline constexpr std::size_t kStampSessionsDefault = 4096;
inline constexpr std::size_t kStampSessionsMin = 1;
inline constexpr std::size_t kStampSessionsMax = 1000000;
inline constexpr std::chrono::seconds kStampRefwait{900};

// The 4-tuple: sender address and port, local address and port the request
// was sent to, with the SSID (RFC 8972 section 3: the session is the SSID
// together with the 4-tuple; 0 for a sender that sends none). Addresses are
// IPv6, IPv4 in its IPv4-mapped form, so a sender reached through a
// dual-stack socket is the same session either way.
struct StampSessionKey {
    uint8_t sender[16];
    uint8_t local[16];
    uint16_t sender_port;  // network order
    uint16_t local_port;   // network order
    uint16_t ssid;         // network order
    uint16_t mbz;          // zero: keys compare and hash as octets
};
static_assert(sizeof(StampSessionKey) == 40, "no padding: keys compare and hash as octets");

// The key of a request from `sender` to `local` (AF_INET or AF_INET6 each)
// carrying `ssid` (network order; 0 for none).
StampSessionKey stamp_session_key(const sockaddr_storage &sender, const sockaddr_storage &local, uint16_t ssid = 0);

// The sender of a key as a socket address: AF_INET for an IPv4-mapped one.
sockaddr_storage stamp_session_sender(const StampSessionKey &key);

struct StampSession {
    StampSessionKey key;
    uint32_t seq_nb;      // reflector sequence number of the next reply
    uint32_t snd_nb;      // forward-loss counters, as for a TWAMP session
    uint32_t fw_msg;
    uint32_t fw_lst_msg;
    uint32_t duplicates;
    SeenWindow seen;
    uint32_t rx_count;  // requests taken, for Direct Measurement (RFC 8972 section 4.5)
    // Follow-Up Telemetry (RFC 8972 section 4.7): the kernel's transmit time
    // of the session's latest reply (number seq_nb - 1), once known.
    bool follow_up_known;
    TWAMPTimestamp follow_up_time;
    std::chrono::steady_clock::time_point last_seen;
    uint32_t older;  // longest-idle order: links to neighbour slots
    uint32_t newer;
};

// The number a reply of `session` carries (then the counter moves on), after
// counting the request's `sender_seq` into the session's forward loss.
uint32_t stamp_session_reply_number(StampSession *session, uint32_t sender_seq);

class StampSessionTable {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // `capacity` sessions, kStampSessionsMin to kStampSessionsMax. The seed
    // keys the hash, so a sender cannot choose ports that all collide. A
    // session idle for `idle` ends.
    StampSessionTable(std::size_t capacity, uint64_t hash_seed, std::chrono::seconds idle = kStampRefwait);

    // The session of `key`, its idle time restarted at `now`; a new one when
    // there is none. When that needs room, the longest-idle session is
    // evicted first and a copy of it returned in *evicted.
    StampSession &touch(const StampSessionKey &key, time_point now, std::optional<StampSession> *evicted);

    // Ends every session idle for the table's idle time at `now`, longest-idle first,
    // calling on_end(const StampSession &) for each. Returns how many ended.
    template <class OnEnd>
    std::size_t expire_idle(time_point now, OnEnd &&on_end) {
        std::size_t ended = 0;
        while (!slots_.empty() && slots_[oldest_].last_seen + idle_ <= now) {
            on_end(slots_[oldest_]);
            remove(oldest_);
            ++ended;
        }
        return ended;
    }

    // Ends every session (the server's stop), longest-idle first.
    template <class OnEnd>
    void end_all(OnEnd &&on_end) {
        while (!slots_.empty()) {
            on_end(slots_[oldest_]);
            remove(oldest_);
        }
    }

    // The session of `key` without touching it, or nullptr.
    StampSession *find(const StampSessionKey &key);

    // When the longest-idle session has been idle for the idle time; none while empty.
    std::optional<time_point> next_expiry() const;

    std::size_t size() const { return slots_.size(); }
    std::size_t capacity() const { return capacity_; }

private:
    static constexpr uint32_t kNone = UINT32_MAX;

    std::size_t bucket_of(const StampSessionKey &key) const;
    std::size_t find_bucket(const StampSessionKey &key) const;  // the key's bucket, or an empty one
    void unlink(uint32_t slot);
    void link_newest(uint32_t slot);
    void remove(uint32_t slot);

    std::size_t capacity_;
    uint64_t seed_;
    std::chrono::seconds idle_;
    std::vector<StampSession> slots_;  // reserved to capacity_, never reallocated
    std::vector<uint32_t> buckets_;    // open addressing, linear probing: slot index or kNone
    std::size_t mask_;
    uint32_t oldest_ = kNone;
    uint32_t newest_ = kNone;
};
