// The STAMP Session-Reflector (RFC 8762 section 4.3; TWAMP-Light senders as
// RFC 8762 section 4.6 has them) in the server's loop: one wildcard UDP socket
// shared by every sender. A readiness is served as named steps: receive (a
// bounded batch) -> take each datagram (allow-list, destination, length,
// session number, reply and its control data; pure but for rate-capped log
// lines) -> stamp T3 and send. Each pass then expires idle sessions and writes
// the summaries that stand in for lines a flood would cause.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <array>
#include <mutex>
#include <optional>

#include "common/datagram_receipt.h"
#include "common/tx_timestamps.h"
#include "common/unique_fd.h"
#include "server/allow_list.h"
#include "server/line_rate_limit.h"
#include "server/reply_control.h"
#include "server/stamp_keys.h"
#include "server/stamp_lines.h"
#include "server/stamp_reply.h"
#include "server/stamp_sessions.h"
#include "server/stamp_settings.h"
#include "server/stamp_tlv_answer.h"

struct ServerState;
class UringEngine;

using StampTime = std::chrono::steady_clock::time_point;

// Datagrams taken from the socket per readiness at most; the rest waits for
// the next pass, so a flood cannot starve TWAMP-Control and the test sockets.
inline constexpr int kStampDrainBound = 32;
inline constexpr uint32_t kStampEndLinesPerSecond = 10;

// Replies whose kernel transmit time is awaited (Follow-Up Telemetry): the
// last kStampPendingTx, by their number among the socket's timestamped sends.
inline constexpr std::size_t kStampPendingTx = 64;

struct StampPendingTx {
    bool used = false;
    uint32_t id = 0;             // the send's OPT_ID number
    StampSessionKey session = {};
    uint32_t reply_seq = 0;      // the reply's Sequence Number (host order)
    TWAMPTimestamp t3 = {};      // the reply's own Timestamp, for a sanity check
};

// How one built reply is to be sent.
struct StampSendPlan {
    const HmacSha256 *key = nullptr;  // authenticated: seal after T3
    bool tx_timestamp = false;        // ask the kernel for its transmit time (a Follow-Up session)
    StampSessionKey session = {};     // then: whose reply, and its number
    uint32_t reply_seq = 0;
};

// The drop counts and the bounds on the reflector's lines. They hold for the
// whole server: reflectors on several threads share one, under its lock.
struct StampLimits {
    StampDropCounts drops;
    CountReport dropped_report;  // -v: the dropped count while it grows
    CountReport evictions;
    LineRateLimit end_lines{kStampEndLinesPerSecond};
    LineRateLimit not_allowed_traces{1};
    LineRateLimit send_failures{1};
};
struct SharedStampLimits {
    std::mutex lock;
    StampLimits limits;
};

// What the reflector keeps from one datagram to the next; no socket.
struct StampBook {
    // `hash_seed` keys the session table; lines go to `log`; `keys` (not
    // empty) make the reflector authenticated. With `shared`, the counts and
    // line bounds are those of every reflector of the server; else the
    // book's own.
    StampBook(const StampSettings &settings, uint64_t hash_seed, FILE *log, const StampKeys &keys = stamp_keys(),
              SharedStampLimits *shared = nullptr);
    StampBook(const StampBook &) = delete;
    StampBook &operator=(const StampBook &) = delete;

    AllowList allow;
    uint16_t port;  // network order: the local port of every session key
    uint64_t permitted_dscp;          // the policies of RFC 8972 (server/stamp_policies.h)
    StampLocationReport location;
    uint8_t session_key;
    std::optional<StampSessionTable> sessions;  // none when stateless
    StampLimits own_limits;
    StampLimits *limits = &own_limits;
    std::mutex *limits_lock = nullptr;  // the shared limits' lock, else none
    FILE *log;
    const StampKeys &keys;
    std::array<StampPendingTx, kStampPendingTx> pending_tx;
    uint32_t next_tx_id = 0;  // the OPT_ID number of the next timestamped send
};

// One received datagram (`received` octets in receipt.packet, from `source`)
// at steady time `now`: dropped and counted (result 0) when its sender is
// outside the allow-list, it was sent to a broadcast or multicast address,
// its length is not answered, or (authenticated) its sender has no key, it
// is shorter than 112 octets or its HMAC does not verify; else the reply is
// built in *reply with its control data in *control (source = the request's
// destination, received DSCP with ECN not-ECT or the DSCP a Class of Service
// TLV asked for, TTL 255) and its length returned, and *plan says how it is
// sent. TLVs are answered only for a request longer than its base packet.
// T3 is left for the send. A dropped datagram never uses a session number.
// Session ends caused by eviction are written to the log, at most
// kStampEndLinesPerSecond a second.
std::size_t take_stamp_datagram(StampBook &book, const TestReceipt &receipt, int received,
                                const sockaddr_storage &source, uint16_t error_estimate, StampTime now,
                                StampReply *reply, ReplyControl *control, StampSendPlan *plan = nullptr);

// Kernel transmit times taken from the error queue: each one of a reply
// still awaited becomes its session's follow-up time (when that reply is
// still the session's latest).
void note_stamp_tx_times(StampBook &book, const TxTimestamp *times, int count);

// Once a pass: ends sessions idle for REFWAIT with their lines, then writes
// the held-back, eviction and (with -v) dropped-count summaries that are due.
void stamp_housekeeping(StampBook &book, StampTime now);

// When stamp_housekeeping has something to do next (an idle session's REFWAIT,
// a summary's second); none when nothing is pending.
std::optional<StampTime> stamp_next_deadline(StampBook &book);

// The server's stop: every session's end line (all of them: the rate cap
// holds only while running), the held-back and eviction summaries, and the
// dropped count.
void stamp_stop(StampBook &book);

// The two halves of stamp_stop, for reflectors that share their limits: each
// book's session ends, then the summaries once for the server.
void stamp_end_sessions(StampBook &book);
void stamp_final_summaries(StampBook &book);

struct StampReflector {
    // `shared` and `keys`: as for StampBook (a reflector of several threads
    // has keys of its own).
    StampReflector(unique_fd fd, const StampSettings &settings, uint64_t hash_seed, FILE *log = stderr,
                   SharedStampLimits *shared = nullptr, const StampKeys &keys = stamp_keys())
        : socket(std::move(fd)), book(settings, hash_seed, log, keys, shared),
          tx_timestamps(socket.valid() && request_tx_timestamps(socket.get(), false)) {}

    unique_fd socket;
    ControlWarning control_warning;
    StampBook book;
    bool tx_timestamps;  // the socket reports transmit times (Follow-Up Telemetry)
};

// The reflector's socket: UDP on the wildcard address of `family` (dual-stack
// for AF_INET6) at `port` (host order), non-blocking, delivering TTL / TOS,
// the destination address and the kernel receive time. With `reuse_port`
// it joins the port's SO_REUSEPORT group (one socket per worker thread; the
// kernel keeps each sender's 4-tuple on one of them). Invalid after a report
// (the bind of a privileged port names the capability it needs).
unique_fd open_stamp_socket(int family, uint16_t port, bool reuse_port = false);

// Serves one readiness of the reflector's socket at steady time `now`; with
// the io_uring engine the datagrams `ring` holds under `key`.
void serve_stamp_socket(StampReflector &reflector, StampTime now, UringEngine *ring = nullptr, int key = -1);

// The steady clock's microseconds as the reflector's time, and back (rounded
// up, so that a wait until then has passed the instant).
StampTime stamp_time_of(uint64_t steady_usec);
uint64_t steady_usec_of(StampTime time);
