// The prober's configuration: continuous targets, the modules of /probe and
// the histogram buckets, loaded from a YAML file or made from host names on
// the command line. Plain values only, so the measurement core and a reload
// can compare them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/measure/stamp_split.h"
#include "common/sender/packet_format.h"
#include "common/twamp.h"

// The histograms a target can have.
enum class HistogramKind { kRoundTrip, kForwardDelay, kBackwardDelay, kReflectorDelay, kRoundTripVariation };

inline constexpr uint16_t kDefaultTargetPort = 862;
inline constexpr uint16_t kDefaultTwampLength = 160;
inline constexpr uint16_t kDefaultReceiverPort = 20000;
inline constexpr std::chrono::milliseconds kDefaultInterval{1000};
inline constexpr std::chrono::milliseconds kDefaultTimeout{2000};
inline constexpr std::chrono::milliseconds kMinInterval{10};
// The server ends a session after 900 s without a packet; a minute keeps far
// from that.
inline constexpr std::chrono::milliseconds kMaxInterval{60'000};
inline constexpr std::chrono::milliseconds kMinTimeout{10};
inline constexpr std::chrono::milliseconds kMaxTimeout{60'000};
inline constexpr unsigned kDefaultProbeCount = 10;
inline constexpr unsigned kMaxProbeCount = 10'000;
inline constexpr std::chrono::milliseconds kDefaultProbeInterval{100};
inline constexpr std::size_t kMaxBuckets = 64;

// `count` bucket bounds from `first`, each twice the one before.
std::vector<double> doubling_buckets(double first, int count);

// The round trip's default buckets, in 1, 2.5, 5 steps from 0.5 ms to 1 s,
// so that the thresholds people alert on (10, 25, 50, 100, 250 ms, ...) are
// bounds and a quantile above or below one is never an interpolation across it.
std::vector<double> default_buckets();

// How packets are sent to a reflector: shared by continuous targets and
// /probe modules.
struct PacketSettings {
    Protocol protocol = Protocol::kTwamp;
    uint16_t port = kDefaultTargetPort;        // the reflector's TWAMP-Control or STAMP port
    uint16_t packet_length = kDefaultTwampLength;  // STAMP's default is 44
    uint8_t dscp = 0;
    bool ipv6 = false;
    std::string source;                        // the local address packets leave from; empty: the kernel's choice
    // TWAMP only (ignored for STAMP).
    Mode mode = kModeUnauthenticated;          // one of modes 1, 2, 4, 8
    std::string key_file;                      // needed for modes 2, 4, 8; STAMP: authenticated
    std::string key_id;                        // empty: the key file's only entry
    uint16_t receiver_port = kDefaultReceiverPort;  // the test port asked of the server
    // STAMP only: how the reflector numbers its replies (reflector:), and the
    // RFC 8972 TLVs and SSID it is asked for (tlvs:, ssid:); authenticated
    // (RFC 8762 section 4.4) with key_file, a file of one KEY line.
    ReflectorNumbering reflector = ReflectorNumbering::kLearned;
    StampExtensionSettings stamp;

    bool operator==(const PacketSettings &) const = default;
};

struct TargetConfig {
    std::string name;  // the `target` label; unique
    std::string host;
    PacketSettings packets;
    std::chrono::nanoseconds interval = kDefaultInterval;  // from one packet's send to the next
    std::chrono::nanoseconds timeout = kDefaultTimeout;    // after its send, an unanswered packet is lost
    std::map<std::string, std::string> labels;             // constant labels of every series
    // With buckets; the one-way delays are exported as their sum and count
    // (the mean) when not listed.
    std::vector<HistogramKind> histograms = {HistogramKind::kRoundTrip};
    std::vector<double> buckets = default_buckets();       // upper bounds in seconds, increasing

    bool has_histogram(HistogramKind kind) const;
    bool operator==(const TargetConfig &) const = default;
};

// A /probe module: what one burst sends to the target in the request.
struct ModuleConfig {
    std::string name;
    PacketSettings packets;          // `port` is used when the request's target has none
    unsigned count = kDefaultProbeCount;
    std::chrono::nanoseconds interval = kDefaultProbeInterval;
    std::chrono::nanoseconds timeout = kDefaultTimeout;  // cut so that the burst ends by the deadline

    bool operator==(const ModuleConfig &) const = default;
};

// What /probe may be asked to do.
struct ProbePolicy {
    // Addresses, ADDRESS/BITS prefixes and host names, each checked;
    // absent: any target (an empty list: none).
    std::optional<std::vector<std::string>> allowed_targets;

    bool operator==(const ProbePolicy &) const = default;
};

struct Config {
    std::vector<TargetConfig> targets;             // in the file's order
    std::map<std::string, ModuleConfig> modules;   // by name
    ProbePolicy probe;
    // The patterns of target_files: (relative ones made absolute), whose
    // targets are in `targets` after the file's own.
    std::vector<std::string> target_files;

    bool operator==(const Config &) const = default;
};

// Loads the YAML file at `path`. On a refusal returns nullopt and sets
// `error` to one line: "FILE:LINE:COLUMN: why" (1-based), or "FILE: why"
// where no place applies (the file cannot be opened: the C library's text).
// A relative key_file is taken from `credentials_directory` when that is not
// empty (systemd's LoadCredential), else from the file's own directory.
std::optional<Config> load_config_file(const std::string &path, const std::string &credentials_directory,
                                       std::string *error);

// The same for YAML text already read; `file_name` is used in messages and
// to resolve relative key files.
std::optional<Config> load_config_text(const std::string &text, const std::string &file_name,
                                       const std::string &credentials_directory, std::string *error);

// Targets from the command line: each HOST (or HOST:PORT, [ADDRESS]:PORT) a
// TWAMP target with the defaults, named as written. Refuses a malformed or
// repeated one with one line in `error`.
std::optional<Config> config_from_hosts(const std::vector<std::string> &hosts, std::string *error);

// Prometheus's rule for a label name, and the names this program uses
// itself (refused as a target's label): nullptr when `name` may be used,
// else why not.
const char *label_name_refusal(const std::string &name);

// The text of a histogram kind in `histograms:` ("round_trip", ...).
const char *histogram_kind_name(HistogramKind kind);
