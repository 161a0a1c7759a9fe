/*
 * Turns the prober's YAML settings, or a plain list of hosts, into a Config, and refuses what it
 * cannot accept with the place that caused it. load_config_file reads the text, load_config_text
 * parses it, and load_document walks the sections. A target, a module or `defaults:` is first read
 * into a Draft, whose fields know whether and where they were given. make_target and make_module
 * then merge the drafts with the built-in defaults and check what depends on several settings at
 * once. A refusal travels up as an exception and becomes one error line in load_config_text, so a
 * caller gets a complete Config or none.
 */
#include "prober/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include <yaml-cpp/yaml.h>

#include "common/security/key_file.h"
#include "common/security/packet_auth.h"
#include "common/security/stamp_key_file.h"
#include "common/stamp_length.h"
#include "common/unique_fd.h"
#include "prober/duration.h"
#include "prober/own_addresses.h"
#include "prober/probe_target.h"
#include "prober/target_allow_list.h"
#include "prober/yaml_mapping.h"

namespace {

// 16 MiB, for the main file and for one target file alike. Both readers compare after appending a
// block, so the text in memory can pass the limit by at most one 64 KiB buffer before it is
// refused.
constexpr std::size_t kMaxConfigFileLength = 16 << 20;
constexpr uint16_t kMinTwampLength = 41;  // a reflection carries the sender's TTL at offset 40

// A key with nothing after the colon is a null node, not a scalar, so it is refused here. `key:
// ""` is a scalar and comes back as an empty string, and the caller decides about that.
std::string scalar(const Entry &entry) {
    if (!entry.value.IsScalar()) {
        refuse(entry.value_place, entry.key + " must be a single value");
    }
    return entry.value.Scalar();
}

// host_value, key_path and target_file_patterns look at the first character of such a text without
// testing its length, so this check for empty text must stay in front of them.
std::string text_value(const Entry &entry) {
    std::string text = scalar(entry);
    if (text.empty()) {
        refuse(entry.value_place, entry.key + " must not be empty");
    }
    return text;
}

// A name or an address, without a port (that is `port`).
std::string host_value(const Entry &entry) {
    std::string text = text_value(entry);
    const auto parsed = parse_host_and_port(text);
    // Port 0 from the parser stands for "none given", so `host: a:862` is refused for its port
    // 862. Brackets are refused too, as they serve only to set an address apart from a port.
    if (!parsed || parsed->port != 0 || text.front() == '[') {
        refuse(entry.value_place, "host '" + text + "' is not a host name or address (the port goes in port:)");
    }
    return text;
}

// Both bounds are allowed values. The callers cast the result to narrower types, so `high` must
// fit the field it goes to, as 65535 does for uint16_t.
unsigned long number_value(const Entry &entry, unsigned long low, unsigned long high) {
    const std::string text = scalar(entry);
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes no blanks, no sign for an unsigned type and no 0x prefix, and stops at the
    // first character that does not fit. "12x" yields 12 with `end` on the x, so comparing `end`
    // with the end of the text is what refuses it. A number too large for unsigned long is
    // reported through `ec`.
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty() || value < low || value > high) {
        refuse(entry.value_place, entry.key + " must be a whole number from " + std::to_string(low) + " to " +
                                      std::to_string(high) + ", not '" + text + "'");
    }
    return value;
}

// source: an address of this machine's, IPv4 or IPv6 (not a name).
std::string source_value(const Entry &entry) {
    const std::string text = text_value(entry);
    unsigned char octets[16];
    // The octets are thrown away: the calls serve to check the spelling, and the text itself is
    // kept. The buffer holds 16 octets because the IPv6 form writes that many. Whether the machine
    // has the address is not looked at here.
    if (inet_pton(AF_INET, text.c_str(), octets) != 1 && inet_pton(AF_INET6, text.c_str(), octets) != 1) {
        refuse(entry.value_place, "source must be an IPv4 or IPv6 address, not '" + text + "'");
    }
    return text;
}

bool bool_value(const Entry &entry) {
    bool value = false;
    // The decoder of yaml-cpp also takes its other spellings, such as yes, no, on and off.
    if (!entry.value.IsScalar() || !YAML::convert<bool>::decode(entry.value, value)) {
        refuse(entry.value_place, entry.key + " must be true or false");
    }
    return value;
}

std::chrono::nanoseconds duration_value(const Entry &entry, std::chrono::nanoseconds low,
                                        std::chrono::nanoseconds high) {
    const std::string text = scalar(entry);
    const auto value = parse_duration(text);
    // Built before the checks because both messages name the range. A text that is no duration and
    // a duration out of range are refused with different words; the two bounds themselves are
    // accepted.
    const std::string range = duration_text(low) + " to " + duration_text(high);
    if (!value) {
        refuse(entry.value_place, entry.key + " must be a duration such as 250ms, 1s or 5m (" + range + "), not '" +
                                      text + "'");
    }
    if (*value < low || *value > high) {
        refuse(entry.value_place, entry.key + " must be " + range + ", not " + text);
    }
    return *value;
}

Protocol protocol_value(const Entry &entry) {
    const std::string text = scalar(entry);
    if (text == "twamp") {
        return Protocol::kTwamp;
    }
    if (text == "stamp") {
        return Protocol::kStamp;
    }
    refuse(entry.value_place, "protocol must be twamp or stamp, not '" + text + "'");
}

Mode mode_value(const Entry &entry) {
    static constexpr std::array<std::pair<std::string_view, Mode>, 4> kModes = {{
        {"unauthenticated", kModeUnauthenticated},
        {"authenticated", kModeAuthenticated},
        {"encrypted", kModeEncrypted},
        {"mixed", kModeHybrid},
    }};
    const std::string text = scalar(entry);
    // The comparison is exact, so "Encrypted" is refused. The word for kModeHybrid in the settings
    // is "mixed". A mode added to the table needs its name in the message below as well.
    for (const auto &[name, mode] : kModes) {
        if (text == name) {
            return mode;
        }
    }
    refuse(entry.value_place, "mode must be unauthenticated, authenticated, encrypted or mixed, not '" + text + "'");
}

// How a STAMP reflector numbers its replies; absent: learned from them.
ReflectorNumbering reflector_value(const Entry &entry) {
    const std::string text = scalar(entry);
    if (text == "stateful") {
        return ReflectorNumbering::kStateful;
    }
    if (text == "stateless") {
        return ReflectorNumbering::kStateless;
    }
    refuse(entry.value_place, "reflector must be stateful or stateless, not '" + text + "'");
}

// Splits a list into entries that carry the list's own key, so that scalar and text_value can read
// an item and name the list in their message, while the place is the item's. An empty list gives
// no items and no refusal; a caller that needs one, such as buckets_value, checks for it.
std::vector<Entry> sequence_items(const Entry &entry) {
    if (!entry.value.IsSequence()) {
        refuse(entry.value_place, entry.key + " must be a list");
    }
    std::vector<Entry> items;
    Place previous = entry.value_place;
    for (const YAML::Node &item : entry.value) {
        previous = place_of(item, previous);
        items.push_back({entry.key, entry.key_place, item, previous});
    }
    return items;
}

// The TLVs asked of a STAMP reflector, named as --stamp-tlv names them.
StampExtensionSettings tlvs_value(const Entry &entry) {
    // take_stamp_tlv adds to the same settings item by item and returns a reason when it refuses
    // one, null otherwise. An empty list returns the plain settings, yet it counts as given:
    // `tlvs: []` on a target replaces the TLVs of `defaults:`.
    StampExtensionSettings ext;
    for (const Entry &item : sequence_items(entry)) {
        const std::string text = scalar(item);
        if (const char *why = take_stamp_tlv(text.c_str(), &ext)) {
            refuse(item.value_place, "tlvs: '" + text + "' is " + why);
        }
    }
    return ext;
}

std::vector<HistogramKind> histograms_value(const Entry &entry) {
    static constexpr std::array<HistogramKind, 5> kKinds = {
        HistogramKind::kRoundTrip, HistogramKind::kForwardDelay, HistogramKind::kBackwardDelay,
        HistogramKind::kReflectorDelay, HistogramKind::kRoundTripVariation};
    std::vector<HistogramKind> kinds;
    for (const Entry &item : sequence_items(entry)) {
        const std::string text = scalar(item);
        // The names come from histogram_kind_name, so the accepted words are the ones that
        // function returns. A new kind must be added to kKinds, to that switch and to the message
        // below.
        const auto found = std::find_if(kKinds.begin(), kKinds.end(),
                                        [&](HistogramKind kind) { return text == histogram_kind_name(kind); });
        if (found == kKinds.end()) {
            refuse(item.value_place, "histograms: '" + text +
                                         "' is none of round_trip, forward_delay, backward_delay, reflector_delay, "
                                         "round_trip_variation");
        }
        // The order of the list is kept, and a repeated kind is refused rather than dropped. An
        // empty list is allowed and asks for no histograms.
        if (std::find(kinds.begin(), kinds.end(), *found) != kinds.end()) {
            refuse(item.value_place, "histograms: '" + text + "' is listed twice");
        }
        kinds.push_back(*found);
    }
    return kinds;
}

std::vector<double> buckets_value(const Entry &entry) {
    std::vector<double> bounds;
    for (const Entry &item : sequence_items(entry)) {
        const std::string text = scalar(item);
        double value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars reads "inf" and "nan" as doubles without an error, so the test for a finite
        // value is needed besides the one for leftover characters.
        if (ec != std::errc{} || end != text.data() + text.size() || text.empty() || !std::isfinite(value) ||
            value <= 0) {
            refuse(item.value_place, "buckets: '" + text + "' is not a number of seconds above 0");
        }
        // The bounds must rise strictly. With 0.1, 0.5, 0.5 the third value equals bounds.back(),
        // so `0.5 <= 0.5` refuses it; 0.1, 0.5, 1 passes.
        if (!bounds.empty() && value <= bounds.back()) {
            refuse(item.value_place, "buckets must increase: '" + text + "' is not above the bucket before");
        }
        bounds.push_back(value);
    }
    // Checked after the loop, so a bad item in a list that is too long is reported first, at its
    // own place.
    if (bounds.empty() || bounds.size() > kMaxBuckets) {
        refuse(entry.value_place, "buckets must list 1 to " + std::to_string(kMaxBuckets) + " upper bounds");
    }
    return bounds;
}

std::map<std::string, std::string> labels_value(const Entry &entry) {
    std::map<std::string, std::string> labels;
    for (const Entry &label : mapping_entries(entry.value, entry.value_place, "labels")) {
        if (const char *why = label_name_refusal(label.key)) {
            refuse(label.key_place, "label '" + label.key + "': " + why);
        }
        // The value may be empty, because that is how a target takes away a label of `defaults:`
        // in make_target. The name may not be, which label_name_refusal sees to.
        labels[label.key] = scalar(label);
    }
    return labels;
}

// A setting as the file gives it, with where; absent when not given.
template <class T>
struct Field {
    std::optional<T> value;
    // or_else copies the place together with the value, so a length inherited from `defaults:`
    // that turns out too short is reported where it was written and not at the target.
    Place place;

    // This field where given, else `inherited`.
    Field or_else(const Field &inherited) const { return value ? *this : inherited; }
    T get(T fallback) const { return value ? *value : fallback; }
};

// The settings of a target, of `defaults:` or of a module.
struct Draft {
    // Where the section begins. It serves for refusals that have no line of their own, such as a
    // missing name or host.
    Place place;
    Field<std::string> name, host, key_file, key_id, source;
    Field<Protocol> protocol;
    Field<uint16_t> port, packet_length, receiver_port;
    Field<uint8_t> dscp;
    Field<bool> ipv6;
    Field<Mode> mode;
    Field<std::chrono::nanoseconds> interval, timeout;
    Field<std::map<std::string, std::string>> labels;
    Field<std::vector<HistogramKind>> histograms;
    Field<std::vector<double>> buckets;
    Field<unsigned> count;
    Field<ReflectorNumbering> reflector;
    Field<uint16_t> ssid;
    Field<StampExtensionSettings> tlvs;
};

// One bit each, so that a key can belong to several sections and read_draft can test them with a
// single `&`.
enum Section : unsigned { kTarget = 1, kDefaults = 2, kModule = 4 };

// One row of the key table: the word in the file, the sections that may use it, and the function
// that checks the value and stores it in the draft.
struct Key {
    std::string_view name;
    unsigned sections;
    void (*read)(Draft &, const Entry &);
};

// T is deduced from the field and from the value, and the two must agree. That is why the table
// casts number_value's unsigned long to the field's own type before calling this.
template <class T>
void set(Field<T> &field, const Entry &entry, T value) {
    field.value = std::move(value);
    field.place = entry.value_place;
}

// Keys for targets that are measured all the time, 1 | 2 = 3. For `labels` in a module the test is
// 3 & 4 = 0, so it is refused there.
constexpr unsigned kContinuous = kTarget | kDefaults;
constexpr unsigned kAll = kTarget | kDefaults | kModule;

// Adding a setting takes a Draft field, a row here with the array's size raised, and a line where
// the drafts are merged. Without the last, the key is accepted and has no effect. The order of the
// rows does not matter, as they are searched by name.
const std::array<Key, 21> kKeys = {{
    {"name", kTarget, [](Draft &d, const Entry &e) { set(d.name, e, text_value(e)); }},
    {"host", kTarget, [](Draft &d, const Entry &e) { set(d.host, e, host_value(e)); }},
    {"protocol", kAll, [](Draft &d, const Entry &e) { set(d.protocol, e, protocol_value(e)); }},
    {"port", kAll,
     [](Draft &d, const Entry &e) { set(d.port, e, static_cast<uint16_t>(number_value(e, 1, 65535))); }},
    {"interval", kAll,
     [](Draft &d, const Entry &e) { set(d.interval, e, duration_value(e, kMinInterval, kMaxInterval)); }},
    {"timeout", kAll,
     [](Draft &d, const Entry &e) { set(d.timeout, e, duration_value(e, kMinTimeout, kMaxTimeout)); }},
    {"packet_length", kAll,
     [](Draft &d, const Entry &e) {
         set(d.packet_length, e, static_cast<uint16_t>(number_value(e, 1, kMaxTestPacket)));
     }},
    {"dscp", kAll, [](Draft &d, const Entry &e) { set(d.dscp, e, static_cast<uint8_t>(number_value(e, 0, 63))); }},
    {"ipv6", kAll, [](Draft &d, const Entry &e) { set(d.ipv6, e, bool_value(e)); }},
    {"source", kAll, [](Draft &d, const Entry &e) { set(d.source, e, source_value(e)); }},
    {"mode", kAll, [](Draft &d, const Entry &e) { set(d.mode, e, mode_value(e)); }},
    {"key_file", kAll, [](Draft &d, const Entry &e) { set(d.key_file, e, text_value(e)); }},
    {"key_id", kAll, [](Draft &d, const Entry &e) { set(d.key_id, e, text_value(e)); }},
    {"receiver_port", kAll,
     [](Draft &d, const Entry &e) {
         set(d.receiver_port, e, static_cast<uint16_t>(number_value(e, 1024, 65535)));
     }},
    {"labels", kContinuous, [](Draft &d, const Entry &e) { set(d.labels, e, labels_value(e)); }},
    {"histograms", kContinuous, [](Draft &d, const Entry &e) { set(d.histograms, e, histograms_value(e)); }},
    {"buckets", kContinuous, [](Draft &d, const Entry &e) { set(d.buckets, e, buckets_value(e)); }},
    {"reflector", kAll, [](Draft &d, const Entry &e) { set(d.reflector, e, reflector_value(e)); }},
    {"ssid", kAll, [](Draft &d, const Entry &e) { set(d.ssid, e, static_cast<uint16_t>(number_value(e, 1, 65535))); }},
    {"tlvs", kAll, [](Draft &d, const Entry &e) { set(d.tlvs, e, tlvs_value(e)); }},
    {"count", kModule,
     [](Draft &d, const Entry &e) { set(d.count, e, static_cast<unsigned>(number_value(e, 1, kMaxProbeCount))); }},
}};

Draft read_draft(const YAML::Node &node, Place place, Section section, std::string_view what) {
    Draft draft;
    draft.place = place;
    for (const Entry &entry : mapping_entries(node, place, what)) {
        const auto key = std::find_if(kKeys.begin(), kKeys.end(), [&](const Key &k) { return k.name == entry.key; });
        // A key that exists but belongs elsewhere gets the same answer as a misspelt one: `host`
        // in `defaults:` is unknown there.
        if (key == kKeys.end() || (key->sections & section) == 0) {
            refuse(entry.key_place, "unknown key '" + entry.key + "' in " + std::string(what));
        }
        key->read(draft, entry);
    }
    return draft;
}

std::string directory_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    // "a.yml" gives ".", "/etc/prober/a.yml" gives "/etc/prober". For "/a.yml" the slash is at 0
    // and one character is kept, since a length of 0 would give an empty path instead of the root.
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// What is needed to resolve relative paths while loading. An empty credentials_directory means
// there is none.
struct LoadContext {
    std::string file_name;
    std::string credentials_directory;
};

// The path a key file's name means: an absolute one as it is, a relative
// one in the credentials directory (systemd's), else beside the file.
std::string key_path(const std::string &name, const LoadContext &context) {
    if (name.front() == '/') {
        return name;
    }
    return (context.credentials_directory.empty() ? directory_of(context.file_name) : context.credentials_directory) +
           "/" + name;
}

// The STAMP key file (one KEY line), read now so that a bad file is
// refused with the place that names it.
void check_stamp_key(const Field<std::string> &file, PacketSettings *packets, const LoadContext &context) {
    const std::string path = key_path(*file.value, context);
    std::vector<StampKeyLine> lines;
    // The lines read are dropped when this function returns; the settings keep the path and the
    // authenticated flag. The caller must have made sure that `file` has a value.
    const StampKeyFileResult result = load_stamp_key_file(path.c_str(), false, &lines);
    if (!result.ok()) {
        refuse(file.place, stamp_key_file_error_text(path.c_str(), result));
    }
    packets->key_file = path;
    packets->stamp.authenticated = true;
}

// The key file a relative name means, read now so that a missing key or a
// bad file is refused with the place that names it.
void check_key(const Field<std::string> &file, const Field<std::string> &key_id, PacketSettings *packets,
               const LoadContext &context, Place owner) {
    if (!file.value) {
        refuse(owner, "modes authenticated, encrypted and mixed need key_file");
    }
    const std::string path = key_path(*file.value, context);
    KeyTable table;
    const KeyFileResult result = load_key_file(path.c_str(), &table);
    if (!result.ok()) {
        refuse(file.place, key_file_error_text(path.c_str(), result));
    }
    // A key_id must be in the file. Without one the file has to settle the choice by itself, and
    // key_id then stays empty in the settings.
    if (key_id.value) {
        if (table.find(*key_id.value) == nullptr) {
            refuse(key_id.place, "key_id '" + *key_id.value + "' is not in " + path);
        }
    } else if (table.only() == nullptr) {
        refuse(file.place, path + " holds " + std::to_string(table.size()) + " keys: name one with key_id");
    }
    packets->key_file = path;
    packets->key_id = key_id.value.value_or("");
}

// The packet settings of a target or module from its own draft and the
// inherited one. TWAMP-only keys written on a STAMP target itself are
// refused, and so is the STAMP-only `reflector` on a TWAMP one; inherited
// ones do not apply where they do not belong.
PacketSettings packet_settings(const Draft &own, const Draft &inherited, const LoadContext &context) {
    PacketSettings p;
    // The protocol is settled first because it decides which keys are refused. With `protocol:
    // stamp` in `defaults:`, a target that names no protocol is a STAMP one, and a `mode` of its
    // own is refused.
    p.protocol = own.protocol.or_else(inherited.protocol).get(Protocol::kTwamp);
    p.port = own.port.or_else(inherited.port).get(kDefaultTargetPort);
    p.dscp = own.dscp.or_else(inherited.dscp).get(0);
    p.ipv6 = own.ipv6.or_else(inherited.ipv6).get(false);
    p.source = own.source.or_else(inherited.source).get("");
    const Field<uint16_t> length = own.packet_length.or_else(inherited.packet_length);
    if (p.protocol == Protocol::kStamp) {
        // Only the target's own draft is looked at. A `mode` in `defaults:` may be meant for TWAMP
        // targets beside this one and is passed over.
        for (const auto &[given, name] : {std::pair{own.mode.value.has_value(), "mode"},
                                          std::pair{own.key_id.value.has_value(), "key_id"},
                                          std::pair{own.receiver_port.value.has_value(), "receiver_port"}}) {
            if (given) {
                refuse(own.place, std::string(name) + " applies to TWAMP only, not to protocol stamp");
            }
        }
        p.reflector = own.reflector.or_else(inherited.reflector).get(ReflectorNumbering::kLearned);
        // This replaces the whole struct, so it has to come before the ssid and before
        // check_stamp_key sets `authenticated`; in another order those would be lost. The length
        // further down is worked out from all three.
        p.stamp = own.tlvs.or_else(inherited.tlvs).get({});
        p.stamp.ssid = own.ssid.or_else(inherited.ssid).get(0);
        // A key_file of the defaults is the TWAMP targets' unless the STAMP
        // target names its own.
        if (own.key_file.value) {
            check_stamp_key(own.key_file, &p, context);
        }
        // Long enough for the asked TLVs (and the authenticated base).
        p.packet_length = length.get(static_cast<uint16_t>(stamp_extension_length(p.stamp)));
        // Packets with extensions and plain ones have separate length rules. The plain one answers
        // with a null pointer when the length is fine, and a std::string must not be built from
        // null, hence the "" in its place.
        const char *plain_why = p.stamp.extended() ? nullptr : stamp_length_refusal(p.packet_length);
        const std::string why = p.stamp.extended() ? stamp_extension_length_refusal(p.stamp, p.packet_length)
                                                   : std::string(plain_why != nullptr ? plain_why : "");
        if (!why.empty()) {
            // Points at packet_length where it was given, here or in `defaults:`. A length that
            // was worked out has no line, so the target's own place stands in.
            refuse(length.value ? length.place : own.place,
                   "packet_length " + std::to_string(p.packet_length) + " refused for stamp: " + why);
        }
        return p;
    }
    // The mirror of the check for STAMP: again the target's own keys, while inherited ones are
    // passed over. Here the place is that of the setting itself.
    for (const auto &[given, place, name] : {std::tuple{own.reflector.value.has_value(), own.reflector.place, "reflector"},
                                             std::tuple{own.ssid.value.has_value(), own.ssid.place, "ssid"},
                                             std::tuple{own.tlvs.value.has_value(), own.tlvs.place, "tlvs"}}) {
        if (given) {
            refuse(place, std::string(name) + " applies to STAMP only, not to protocol twamp");
        }
    }
    p.mode = own.mode.or_else(inherited.mode).get(kModeUnauthenticated);
    p.receiver_port = own.receiver_port.or_else(inherited.receiver_port).get(kDefaultReceiverPort);
    p.packet_length = length.get(kDefaultTwampLength);
    // Modes 2 and 4 carry longer headers (RFC 5357 section 4.1.2).
    const auto shortest =
        std::max<std::size_t>(kMinTwampLength, test_packet_layout(static_cast<uint32_t>(p.mode)).min_length);
    // The shortest length is the larger of kMinTwampLength and the minimum of the mode's layout. A
    // layout that needs fewer than 41 octets still gets 41, so that the TTL at offset 40 is inside
    // the packet; a longer layout raises the limit.
    if (p.packet_length < shortest) {
        refuse(length.value ? length.place : own.place,
               "packet_length " + std::to_string(p.packet_length) + " is below " + std::to_string(shortest) +
                   ", the shortest packet of this mode");
    }
    // In unauthenticated mode the key file is not opened, so a key_file in `defaults:` does not
    // stop such a target even when the file is missing.
    if (p.mode != kModeUnauthenticated) {
        check_key(own.key_file.or_else(inherited.key_file), own.key_id.or_else(inherited.key_id), &p, context,
                  own.place);
    }
    return p;
}

TargetConfig make_target(const Draft &own, const Draft &defaults, const std::vector<double> &top_buckets,
                         const LoadContext &context) {
    TargetConfig target;
    // The name is checked before the host because the message about a missing host quotes it.
    if (!own.name.value) {
        refuse(own.place, "a target needs a name");
    }
    if (!own.host.value) {
        refuse(own.place, "target '" + *own.name.value + "' needs a host");
    }
    target.name = *own.name.value;
    target.host = *own.host.value;
    target.packets = packet_settings(own, defaults, context);
    target.interval = own.interval.or_else(defaults.interval).get(kDefaultInterval);
    target.timeout = own.timeout.or_else(defaults.timeout).get(kDefaultTimeout);
    // Labels add up; an empty value removes one that `defaults:` gave.
    std::map<std::string, std::string> labels = defaults.labels.get({});
    for (const auto &[name, value] : own.labels.get({})) {
        labels[name] = value;
    }
    // Runs after the merge, since the empty value has to overwrite the inherited one first.
    // Defaults {site: a, env: prod} and a target's {env: ""} merge to {site: a, env: ""} and end
    // as {site: a}. An empty value in `defaults:` goes the same way.
    std::erase_if(labels, [](const auto &label) { return label.second.empty(); });
    target.labels = std::move(labels);
    // When neither draft lists histograms, what TargetConfig starts with stays. A list given empty
    // does replace it, with none.
    if (const auto histograms = own.histograms.or_else(defaults.histograms); histograms.value) {
        target.histograms = *histograms.value;
    }
    // Three levels: the target's buckets, those in `defaults:`, then the file's top-level ones,
    // which start out as default_buckets().
    target.buckets = own.buckets.or_else(defaults.buckets).get(top_buckets);
    return target;
}

ModuleConfig make_module(const std::string &name, const Draft &own, const LoadContext &context) {
    ModuleConfig module;
    module.name = name;
    // A module inherits nothing: the empty Draft leaves just its own keys and the built-in
    // defaults, whatever `defaults:` says. Its interval also falls back to kDefaultProbeInterval,
    // not to the kDefaultInterval of targets.
    module.packets = packet_settings(own, Draft{}, context);
    module.count = own.count.get(kDefaultProbeCount);
    module.interval = own.interval.get(kDefaultProbeInterval);
    module.timeout = own.timeout.get(kDefaultTimeout);
    return module;
}

// probe: {allowed_targets: [...]}
ProbePolicy probe_policy_value(const Entry &section) {
    ProbePolicy policy;
    for (const Entry &entry : mapping_entries(section.value, section.value_place, "probe")) {
        if (entry.key != "allowed_targets") {
            refuse(entry.key_place, "unknown key '" + entry.key + "' in probe (known: allowed_targets)");
        }
        std::vector<std::string> allowed;
        // Used for its checks alone: add() returns a reason for an entry it does not take. The
        // list is built and dropped here, and the policy keeps the texts as written.
        TargetAllowList check;
        for (const Entry &item : sequence_items(entry)) {
            const std::string text = text_value(item);
            if (const char *why = check.add(text)) {
                refuse(item.value_place, "allowed_targets: '" + text + "' is " + why);
            }
            allowed.push_back(text);
        }
        policy.allowed_targets = std::move(allowed);
    }
    return policy;
}

// target_files: targets in Prometheus's file_sd format, a YAML or JSON list
// of groups, each with `targets` (HOST or HOST:PORT) and optional
// `labels`. A target takes the settings of `defaults:`, is named as written,
// and is left out where its host is one of this machine's own (so that one
// file can describe a whole mesh). Labels beginning with "__" are
// Prometheus's own and are dropped.
std::vector<std::string> target_file_patterns(const Entry &entry, const LoadContext &context) {
    std::vector<std::string> patterns;
    for (const Entry &item : sequence_items(entry)) {
        std::string pattern = text_value(item);
        // Relative to the settings file, not to the credentials directory as key files are. The
        // pattern is stored unexpanded, so files that appear later can match it.
        if (pattern.front() != '/') {
            pattern = directory_of(context.file_name) + "/" + pattern;
        }
        patterns.push_back(std::move(pattern));
    }
    return patterns;
}

// A target file's text; nullopt for what is not a regular file (a pattern
// may match a directory, a FIFO or a device, whose reading could block).
std::optional<std::string> read_small_file(const std::string &path) {
    // O_NONBLOCK keeps the open itself from waiting on a FIFO that has no writer. The type is then
    // asked of the open descriptor and not of the path, so the file that was checked is the file
    // that is read.
    const unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        throw Refusal{{}, strerror(errno), path};
    }
    struct stat status = {};
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (ssize_t got; (got = read(fd.get(), buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Refusal{{}, strerror(errno), path};
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > kMaxConfigFileLength) {
            throw Refusal{{}, "longer than " + std::to_string(kMaxConfigFileLength >> 20) + " MiB", path};
        }
    }
    return text;
}

void add_file_targets(const std::string &path, const Draft &defaults, const std::vector<double> &top_buckets,
                      const LoadContext &context, std::map<std::string, Place> *names, Config *config) {
    try {
        const std::optional<std::string> text = read_small_file(path);
        if (!text) {
            return;
        }
        const YAML::Node root = YAML::Load(*text);
        const Place top{1, 1};
        if (root.IsNull()) {
            return;  // an empty file: no targets (yet)
        }
        if (!root.IsSequence()) {
            refuse(place_of(root, top), "a target file is a list of groups with targets and labels");
        }
        for (const YAML::Node &group : root) {
            const Place group_place = place_of(group, top);
            // Kept until the whole group is read, because `labels` may stand below `targets` and
            // applies to each of them.
            std::optional<Entry> targets;
            std::map<std::string, std::string> labels;
            for (const Entry &entry : mapping_entries(group, group_place, "a group")) {
                if (entry.key == "targets") {
                    targets = entry;
                } else if (entry.key == "labels") {
                    for (const Entry &label : mapping_entries(entry.value, entry.value_place, "labels")) {
                        // Must come before label_name_refusal, which refuses names beginning with
                        // "__" and would turn away files that carry such labels for Prometheus.
                        if (label.key.starts_with("__")) {
                            continue;
                        }
                        if (const char *why = label_name_refusal(label.key)) {
                            refuse(label.key_place, "label '" + label.key + "': " + why);
                        }
                        labels[label.key] = scalar(label);
                    }
                } else {
                    refuse(entry.key_place, "unknown key '" + entry.key + "' in a group (known: targets, labels)");
                }
            }
            if (!targets) {
                refuse(group_place, "a group needs targets");
            }
            for (const Entry &item : sequence_items(*targets)) {
                const std::string text = text_value(item);
                const auto parsed = parse_host_and_port(text);
                if (!parsed) {
                    refuse(item.value_place, "target '" + text + "' is not HOST, HOST:PORT or [ADDRESS]:PORT");
                }
                // Skipped before the name is recorded, so this machine's own entry cannot clash
                // with another of the same name.
                if (is_own_host(parsed->host)) {
                    continue;
                }
                // Builds the draft that read_draft would give for a target with just these
                // settings, so make_target applies the same merging and checks. Each field gets
                // the item's place, as the item is the one line there is to point to.
                Draft own;
                own.place = item.value_place;
                own.name = {text, item.value_place};
                own.host = {parsed->host, item.value_place};
                // Without a port the field stays unset, and the port of `defaults:` or the
                // built-in one applies.
                if (parsed->port != 0) {
                    own.port = {parsed->port, item.value_place};
                }
                own.labels = {labels, item.value_place};
                TargetConfig target = make_target(own, defaults, top_buckets, context);
                // `names` is shared with the targets of the main file and of the other target
                // files, so a name must be unique across them. Names are compared as written: "a"
                // and "a:862" count as two.
                if (const auto [seen, inserted] = names->emplace(target.name, item.value_place); !inserted) {
                    refuse(item.value_place, "target '" + target.name + "' is named twice");
                }
                config->targets.push_back(std::move(target));
            }
        }
    } catch (Refusal &refusal) {
        // A refusal that names no file gets this one, since load_config_text would otherwise put
        // the main file's name on it. It is caught by a non-const reference, so the plain `throw`
        // passes on the changed object.
        if (refusal.file.empty()) {
            refusal.file = path;
        }
        throw;
    } catch (const YAML::Exception &e) {
        throw Refusal{place_of(e), e.msg, path};
    }
}

void add_target_files(const std::vector<std::string> &patterns, const Draft &defaults,
                      const std::vector<double> &top_buckets, const LoadContext &context,
                      std::map<std::string, Place> *names, Config *config) {
    // A file that matches two patterns is read twice, and its targets are then refused as named
    // twice.
    for (const std::string &pattern : patterns) {
        glob_t found = {};
        // A directory that is missing or unreadable matches nothing (yet).
        const int result = glob(pattern.c_str(), 0, nullptr, &found);
        std::vector<std::string> paths;
        if (result == 0) {
            // The paths are copied so that globfree can run before a file is read.
            // add_file_targets may throw, and glob's memory would leak if it were still held then.
            paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
        }
        globfree(&found);
        for (const std::string &path : paths) {  // glob sorts them
            add_file_targets(path, defaults, top_buckets, context, names, config);
        }
    }
}

Config load_document(const YAML::Node &root, const LoadContext &context) {
    Config config;
    const Place top{1, 1};
    if (root.IsNull()) {
        refuse(top, "the file has no targets and no modules");
    }
    Draft defaults;
    std::vector<double> top_buckets = default_buckets();
    // Noted in the loop and read after it, because `defaults:` and `buckets:` may stand below the
    // targets that need them.
    std::optional<Entry> targets;
    std::optional<Entry> modules;
    for (const Entry &entry : mapping_entries(root, place_of(root, top), "the file")) {
        if (entry.key == "defaults") {
            defaults = read_draft(entry.value, entry.value_place, kDefaults, "defaults");
        } else if (entry.key == "buckets") {
            top_buckets = buckets_value(entry);
        } else if (entry.key == "targets") {
            targets = entry;
        } else if (entry.key == "modules") {
            modules = entry;
        } else if (entry.key == "probe") {
            config.probe = probe_policy_value(entry);
        } else if (entry.key == "target_files") {
            config.target_files = target_file_patterns(entry, context);
        } else {
            refuse(entry.key_place, "unknown key '" + entry.key +
                                        "' (known: defaults, targets, target_files, modules, buckets, probe)");
        }
    }
    // Where each name was first used. The main file's targets go in first, so a target file that
    // repeats one of them is refused at its own entry.
    std::map<std::string, Place> names;
    if (targets) {
        for (const Entry &item : sequence_items(*targets)) {
            const Draft own = read_draft(item.value, item.value_place, kTarget, "a target");
            TargetConfig target = make_target(own, defaults, top_buckets, context);
            // emplace leaves an existing element as it is, so on a duplicate `seen` still holds
            // the first target's place, which the message quotes.
            if (const auto [seen, inserted] = names.emplace(target.name, own.name.place); !inserted) {
                refuse(own.name.place, "duplicate target name '" + target.name + "' (first at line " +
                                           std::to_string(seen->second.line) + ")");
            }
            config.targets.push_back(std::move(target));
        }
    }
    add_target_files(config.target_files, defaults, top_buckets, context, &names, &config);
    if (modules) {
        for (const Entry &entry : mapping_entries(modules->value, modules->value_place, "modules")) {
            if (entry.key.empty()) {
                refuse(entry.key_place, "a module needs a name");
            }
            // Takes the module's name along as the description, so an unknown key is reported with
            // the module it is in.
            const Draft own = read_draft(entry.value, entry.value_place, kModule, "module '" + entry.key + "'");
            ModuleConfig module = make_module(entry.key, own, context);
            config.modules.emplace(entry.key, std::move(module));
        }
    }
    // Target files may be empty for now: they are read again when they change.
    if (config.targets.empty() && config.modules.empty() && config.target_files.empty()) {
        refuse(place_of(root, top), "the file has no targets and no modules");
    }
    return config;
}

}  // namespace

// Each bound is twice the one before: first 0.001 and count 4 give 0.001, 0.002, 0.004, 0.008. A
// count of 0 or less gives an empty list. Doubling a binary floating-point number is exact, so no
// rounding error builds up along the way.
std::vector<double> doubling_buckets(double first, int count) {
    std::vector<double> bounds;
    double bound = first;
    for (int i = 0; i < count; ++i, bound *= 2) {
        bounds.push_back(bound);
    }
    return bounds;
}

// In seconds, from half a millisecond to one second. These do not pass through buckets_value, so
// whoever edits them must keep them rising and within kMaxBuckets.
std::vector<double> default_buckets() {
    return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0};
}

bool TargetConfig::has_histogram(HistogramKind kind) const {
    return std::find(histograms.begin(), histograms.end(), kind) != histograms.end();
}

// These words are also what `histograms:` accepts, so changing one changes the settings format.
const char *histogram_kind_name(HistogramKind kind) {
    switch (kind) {
    case HistogramKind::kRoundTrip:
        return "round_trip";
    case HistogramKind::kForwardDelay:
        return "forward_delay";
    case HistogramKind::kBackwardDelay:
        return "backward_delay";
    case HistogramKind::kReflectorDelay:
        return "reflector_delay";
    case HistogramKind::kRoundTripVariation:
        return "round_trip_variation";
    }
    // Reached only by a value that has no case above. The switch has no default, which lets a
    // compiler warn when a new kind is left out.
    return "";
}

const char *label_name_refusal(const std::string &name) {
    static constexpr std::array<std::string_view, 12> kOwn = {
        "target", "protocol", "direction", "reason",   "result", "side",
        "le",     "quantile", "instance",  "job",      "address", "port"};
    // Has to be first, as front() must not be called on an empty string.
    if (name.empty()) {
        return "a label name must not be empty";
    }
    // Plain ASCII ranges, so the answer does not change with the locale as isalpha's could.
    // "rack_1" passes; "1st" fails at its first character and "rack-1" at the hyphen.
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(name.front()) ||
        !std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); })) {
        return "a label name is a letter or '_' followed by letters, digits and '_'";
    }
    if (name.starts_with("__")) {
        return "names beginning with '__' are Prometheus's own";
    }
    // An exact match, so `port` is refused while `Port` or `port_name` passes.
    if (std::find(kOwn.begin(), kOwn.end(), name) != kOwn.end()) {
        return "the prober uses this label name itself";
    }
    return nullptr;
}

// Turns the two kinds of exception that loading raises into one line of text. `error` is written
// on failure and left alone on success. A refusal from a target file brings its own file name;
// others are reported under `file_name`, which is also the base for relative paths.
std::optional<Config> load_config_text(const std::string &text, const std::string &file_name,
                                       const std::string &credentials_directory, std::string *error) {
    try {
        return load_document(YAML::Load(text), LoadContext{file_name, credentials_directory});
    } catch (const Refusal &refusal) {
        *error = refusal_line(refusal.file.empty() ? file_name : refusal.file, refusal.place, refusal.why);
    } catch (const YAML::Exception &e) {
        *error = refusal_line(file_name, place_of(e), e.msg);
    }
    return std::nullopt;
}

// Unlike read_small_file, this does not ask for a regular file: a pipe works and is read to its
// end, waiting for the writer if need be. A directory opens but fails at the first read.
std::optional<Config> load_config_file(const std::string &path, const std::string &credentials_directory,
                                       std::string *error) {
    const unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        *error = path + ": " + strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the read before it returned anything; nothing is lost by asking
            // again.
            if (errno == EINTR) {
                continue;
            }
            *error = path + ": " + strerror(errno);
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > kMaxConfigFileLength) {
            *error = path + ": longer than " + std::to_string(kMaxConfigFileLength >> 20) + " MiB";
            return std::nullopt;
        }
    }
    return load_config_text(text, path, credentials_directory, error);
}

// For hosts given without a settings file: apart from name, host and port, a target keeps the
// values TargetConfig starts with. This machine's own addresses are not left out here, as they are
// from target files.
std::optional<Config> config_from_hosts(const std::vector<std::string> &hosts, std::string *error) {
    Config config;
    std::set<std::string> names;
    for (const std::string &text : hosts) {
        const auto parsed = parse_host_and_port(text);
        if (!parsed) {
            *error = "'" + text + "' is not HOST, HOST:PORT or [ADDRESS]:PORT";
            return std::nullopt;
        }
        // Compares the texts as given, since they become the target names. "a" and "a:862" are two
        // targets even if both end up at the same port.
        if (!names.insert(text).second) {
            *error = "'" + text + "' is given twice";
            return std::nullopt;
        }
        TargetConfig target;
        target.name = text;
        target.host = parsed->host;
        // 0 means that no port was written, and the default in the packet settings then stays.
        if (parsed->port != 0) {
            target.packets.port = parsed->port;
        }
        config.targets.push_back(std::move(target));
    }
    if (config.targets.empty()) {
        *error = "no targets: give --config.file FILE or HOST...";
        return std::nullopt;
    }
    return config;
}
