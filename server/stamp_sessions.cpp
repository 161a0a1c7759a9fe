/*
 * Keeps the sessions in three linked structures: a packed array of slots, a hash index of slot
 * numbers, and an idle-order list threaded through the slots. A request's key is looked up by
 * touch, which moves its session to the newest end or creates one, evicting the oldest when full.
 * Removal repairs all three and may move another session into the freed slot, so a reference or
 * pointer to a session holds only until the next removal.
 */
#include "server/stamp_sessions.h"

#include <netinet/in.h>

#include <cstring>

#include "server/forward_loss.h"

namespace {

// All 16 octets are cleared first because the key is hashed and compared whole. A family other
// than the two handled gives a zero address and port 0.
void put_address(const sockaddr_storage &sa, uint8_t (&out)[16], uint16_t *port) {
    std::memset(out, 0, sizeof out);
    if (sa.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(sa);
        out[10] = 0xFF;
        out[11] = 0xFF;
        std::memcpy(out + 12, &in.sin_addr, 4);
        *port = in.sin_port;
    } else if (sa.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(sa);
        std::memcpy(out, &in6.sin6_addr, 16);
        *port = in6.sin6_port;
    } else {
        *port = 0;
    }
}

uint64_t mix(uint64_t x) {  // the splitmix64 finaliser
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

}  // namespace

StampSessionKey stamp_session_key(const sockaddr_storage &sender, const sockaddr_storage &local, uint16_t ssid) {
    StampSessionKey key;
    key.ssid = ssid;
    // The key starts uninitialised, so a stray value here would make equal sessions compare as
    // different.
    key.mbz = 0;
    put_address(sender, key.sender, &key.sender_port);
    put_address(local, key.local, &key.local_port);
    return key;
}

sockaddr_storage stamp_session_sender(const StampSessionKey &key) {
    sockaddr_storage sa = {};
    in6_addr address;
    std::memcpy(&address, key.sender, sizeof address);
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        auto &in = reinterpret_cast<sockaddr_in &>(sa);
        in.sin_family = AF_INET;
        in.sin_port = key.sender_port;
        std::memcpy(&in.sin_addr, key.sender + 12, 4);
    } else {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(sa);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = key.sender_port;
        in6.sin6_addr = address;
    }
    return sa;
}

uint32_t stamp_session_reply_number(StampSession *session, uint32_t sender_seq) {
    count_forward_sequence(
        {&session->snd_nb, &session->fw_msg, &session->fw_lst_msg, &session->duplicates, &session->seen}, sender_seq);
    // The first reply carries 0 and leaves the counter at 1, so the latest reply is always seq_nb
    // - 1; after 4294967295 it wraps to 0.
    return session->seq_nb++;
}

StampSessionTable::StampSessionTable(std::size_t capacity, uint64_t hash_seed, std::chrono::seconds idle)
    : capacity_(capacity < kStampSessionsMin ? kStampSessionsMin
                                             : (capacity > kStampSessionsMax ? kStampSessionsMax : capacity)),
      seed_(hash_seed),
      idle_(idle) {
    slots_.reserve(capacity_);
    // A power of two lets mask_ replace a modulo: 4096 sessions get 8192 buckets, 1000000 get
    // 2097152.
    std::size_t buckets = 1;
    while (buckets < 2 * capacity_) {
        buckets *= 2;  // at most half full, so probe runs stay short
    }
    buckets_.assign(buckets, kNone);
    mask_ = buckets - 1;
}

std::size_t StampSessionTable::bucket_of(const StampSessionKey &key) const {
    // The 40-octet key is exactly five words. Each is folded into the running hash, so the same
    // words in another order hash differently.
    uint64_t words[5] = {};
    std::memcpy(words, &key, sizeof key);
    uint64_t h = seed_;
    for (uint64_t word : words) {
        h = mix(h ^ word);
    }
    return static_cast<std::size_t>(h) & mask_;
}

std::size_t StampSessionTable::find_bucket(const StampSessionKey &key) const {
    // The loop ends because at least half the buckets are empty. For an absent key the result is
    // the bucket where it must be inserted.
    std::size_t b = bucket_of(key);
    while (buckets_[b] != kNone && std::memcmp(&slots_[buckets_[b]].key, &key, sizeof key) != 0) {
        b = (b + 1) & mask_;
    }
    return b;
}

void StampSessionTable::unlink(uint32_t slot) {
    StampSession &s = slots_[slot];
    (s.older != kNone ? slots_[s.older].newer : oldest_) = s.newer;
    (s.newer != kNone ? slots_[s.newer].older : newest_) = s.older;
    s.older = s.newer = kNone;
}

void StampSessionTable::link_newest(uint32_t slot) {
    StampSession &s = slots_[slot];
    s.older = newest_;
    s.newer = kNone;
    (newest_ != kNone ? slots_[newest_].newer : oldest_) = slot;
    newest_ = slot;
}

void StampSessionTable::remove(uint32_t slot) {
    // The slot's key and links must still be intact here: both the list and the bucket search read
    // them.
    unlink(slot);
    // Backward-shift deletion keeps every probe run unbroken without tombstones.
    std::size_t hole = find_bucket(slots_[slot].key);
    buckets_[hole] = kNone;
    for (std::size_t b = (hole + 1) & mask_; buckets_[b] != kNone; b = (b + 1) & mask_) {
        // With hole 3 and b 5, an entry whose home is 4 stays (1 < 2), while one whose home is 3
        // moves (2 >= 2), since a probe from 3 would stop at the hole. The masking keeps this
        // right across the end of the array.
        const std::size_t home = bucket_of(slots_[buckets_[b]].key);
        // Move the entry into the hole unless its home lies cyclically in (hole, b].
        if (((b - home) & mask_) >= ((b - hole) & mask_)) {
            buckets_[hole] = buckets_[b];
            buckets_[b] = kNone;
            hole = b;
        }
    }
    // The last slot fills the gap, so the live sessions stay packed.
    const uint32_t last = static_cast<uint32_t>(slots_.size() - 1);
    if (slot != last) {
        buckets_[find_bucket(slots_[last].key)] = slot;
        slots_[slot] = slots_[last];
        // The links came along with the copy, but the neighbours, or the list ends, still name the
        // old slot number.
        StampSession &moved = slots_[slot];
        (moved.older != kNone ? slots_[moved.older].newer : oldest_) = slot;
        (moved.newer != kNone ? slots_[moved.newer].older : newest_) = slot;
    }
    slots_.pop_back();
}

StampSession &StampSessionTable::touch(const StampSessionKey &key, time_point now,
                                       std::optional<StampSession> *evicted) {
    // Clears a value left from an earlier call, so the caller sees only an eviction made by this
    // one.
    evicted->reset();
    std::size_t b = find_bucket(key);
    if (buckets_[b] != kNone) {
        const uint32_t slot = buckets_[b];
        unlink(slot);
        link_newest(slot);
        // The list stays sorted by last_seen only if now never goes backwards between calls;
        // expiry relies on that by looking at the oldest session alone.
        slots_[slot].last_seen = now;
        return slots_[slot];
    }
    if (slots_.size() == capacity_) {
        *evicted = slots_[oldest_];
        // The copy is taken first because removal overwrites or drops the slot. The index is
        // passed by value, as unlinking changes oldest_ midway.
        remove(oldest_);
        b = find_bucket(key);  // the removal may have shifted the probe run
    }
    const uint32_t slot = static_cast<uint32_t>(slots_.size());
    // Within the reserved capacity.
    slots_.push_back(StampSession{key, 0, 0, 0, 0, 0, {}, 0, false, {}, now, kNone, kNone});
    buckets_[b] = slot;
    link_newest(slot);
    return slots_[slot];
}

StampSession *StampSessionTable::find(const StampSessionKey &key) {
    const std::size_t b = find_bucket(key);
    return buckets_[b] == kNone ? nullptr : &slots_[buckets_[b]];
}

std::optional<StampSessionTable::time_point> StampSessionTable::next_expiry() const {
    if (slots_.empty()) {
        return std::nullopt;
    }
    // A session last seen at 100 s with a 900 s limit is due at 1000 s, and expire_idle called at
    // exactly that instant ends it.
    return slots_[oldest_].last_seen + idle_;
}
