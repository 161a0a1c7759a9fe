/*
 * Turns the command line into the client's settings and prints both help texts, driven by the rows
 * of kOptions. parse_options resets the settings, lets getopt_long split the words, finds the row
 * for each option, checks a numeric argument against the row's range and then calls the row's
 * apply function. Facts that depend on several options are gathered in a ParseState and judged by
 * check_whole_line once the scan is over, so options may come in any order. early_request makes a
 * separate scan for --help and --version. Both scans share getopt's global optind and opterr, so
 * they must not run at the same time.
 */
#include "client/options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/settings.h"
#include "common/stamp.h"
#include "common/stamp_length.h"

namespace {

// Every letter but v and q takes an argument, -6 and -h included.
constexpr char kOptionString[] = "s:a:p:P:n:m:l:t:d:i:o:h:6:vq";

// kNoLong marks a table row without a long name, and entry_of skips it when comparing. The other
// values must stay distinct and above the character range, because getopt_long returns letters and
// these numbers through the same int.
enum LongOption : int {
    kNoLong = 0,
    kLongIpv6 = 256,  // beyond every character getopt can return
    kLongJson,
    kLongHelp,
    kLongVersion,
    kLongStamp,
    kLongStampPort,
    kLongKeyFile,
    kLongKeyId,
    kLongMaxCount,
    kLongPaced,
    kLongTimeout,
    kLongControlTimeout,
    kLongReportEvery,
    kLongStampTlv,
    kLongStampSsid,
    kLongStampKeyFile,
    kLongQuiet,
    kLongPlot,
    kLongPadding,
};

// What the parser keeps beside the settings while it reads the command line.
struct ParseState {
    const char *control_only = nullptr;  // the first option given that only TWAMP-Control carries
    // Tells a length the user asked for from a default one: with --stamp, check_whole_line
    // computes payload_len itself only while this is false.
    bool length_given = false;
    bool stamp_port_given = false;
    const char *extension_given = nullptr;  // the first STAMP extension option given
    const char *refusal = nullptr;          // set by an option whose value is refused: why
    // Keeps the first name only, so "-P 20001 -a 1 --stamp" is refused with a message about -P.
    // The pointer is stored, not the text, so callers pass string literals.
    void control(const char *name) {
        if (control_only == nullptr) {
            control_only = name;
        }
    }
    // Same first-one-wins rule as control(), for the message "... needs --stamp".
    void extension(const char *name) {
        if (extension_given == nullptr) {
            extension_given = name;
        }
    }
};

// How an option's argument is read. A number is a whole decimal number
// (blanks before it and a sign allowed, nothing after it) from `min` to
// `max`; any other value is refused with the option, the value and the
// range, before anything is taken.
enum class ArgumentKind { kNone, kText, kNumber };

// One row serves the scan, the number check, the usage text and --help, so a new option needs a
// row here, a LongOption value if it has a long name, and its letter in kOptionString if it has
// one. A row needs a letter or a long name. A null `apply` makes parse_options stop with status 1,
// which is how -h works.
struct OptionEntry {
    char letter;             // the short option; 0 for a long one only
    LongOption value;        // what getopt_long returns for the long one
    const char *long_name;   // nullptr for a short one only
    const char *argument;    // the argument's name in --help; nullptr for none
    const char *usage_line;  // its line of the short help text; nullptr for none
    const char *help;        // its --help description; the range and default follow
    ArgumentKind kind;
    int64_t min, max;        // kNumber: the values accepted
    const char *range_text;  // kNumber: the range as --help and a refusal write it; nullptr: "MIN to MAX"
    // Printed by --help only. Changing it does not change the setting, so the two have to be
    // edited together.
    const char *default_text;
    // Takes the accepted value (`number` for kNumber, `text` for kText).
    void (*apply)(ClientSettings &s, ParseState &state, int64_t number, const char *text);
};

// The largest value a uint32_t holds. As the upper bound of -m and --max-count it keeps their
// casts from dropping bits.
constexpr int64_t kMaxU32 = 4294967295LL;

// In the order of the short help text, then the long options.
constexpr OptionEntry kOptions[] = {
    {'s', kNoLong, nullptr, "NAME", "   -s  server      The TWAMP server IP [Mandatory]",
     "the server's host name or address", ArgumentKind::kText, 0, 0, nullptr, "none: required",
     [](ClientSettings &s, ParseState &, int64_t, const char *text) { s.server_name = text; }},
    {'a', kNoLong, nullptr, "MODE", "   -a  authmode    Default Unauthenticated", "mode bits the client accepts",
     ArgumentKind::kNumber, 0, kAllModesMask, nullptr, "1: unauthenticated",
     [](ClientSettings &s, ParseState &state, int64_t n, const char *) {
         state.control("-a");
         s.authmode = static_cast<uint32_t>(n);
     }},
    {'p', kNoLong, nullptr, "PORT", "   -p  port_sender The minimum Test port sender (>1023)",
     "lowest local test port; each session's port is drawn from PORT to PORT+999", ArgumentKind::kNumber, 1024,
     65535, nullptr, "30000", [](ClientSettings &s, ParseState &, int64_t n, const char *) { s.port_send = n; }},
    {'P', kNoLong, nullptr, "PORT", "   -P  port_recv   The minimum Test port receiver (>1023)",
     "the test port asked of the server", ArgumentKind::kNumber, 1024, 65535, nullptr, "20000",
     [](ClientSettings &s, ParseState &state, int64_t n, const char *) {
         state.control("-P");
         s.port_recv = n;
     }},
    {'n', kNoLong, nullptr, "COUNT", "   -n  test_sess   The number of Test sessions", "number of test sessions",
     ArgumentKind::kNumber, 1, 65535, nullptr, "1",
     [](ClientSettings &s, ParseState &, int64_t n, const char *) { s.test_sessions_no = static_cast<uint16_t>(n); }},
    {'m', kNoLong, nullptr, "COUNT", "   -m  no_test_msg The number of Test packets per Test session",
     "test packets per session", ArgumentKind::kNumber, 1, kMaxU32, nullptr, "1",
     [](ClientSettings &s, ParseState &, int64_t n, const char *) {
         s.test_sessions_msg = static_cast<uint32_t>(n);
     }},
    {'l', kNoLong, nullptr, "OCTETS", "   -l  payload_len The length of Test packets in bytes (>40 <1473)",
     "length of each test packet; with --stamp 44, or 48 to 1472 for an Extra Padding TLV",
     ArgumentKind::kNumber, 41, kMaxTestPacket, nullptr, "160; with --stamp 44",
     [](ClientSettings &s, ParseState &state, int64_t n, const char *) {
         // Only the general range has been checked at this point. Whether the length suits STAMP
         // is decided in check_whole_line, since --stamp or a TLV option may still follow.
         state.length_given = true;
         s.payload_len = static_cast<uint16_t>(n);
     }},
    {'t', kNoLong, nullptr, "TOS", "   -t  snd_tos     The TOS value for Test packets (<256)",
     "TOS octet of the test packets; ECN 11 is sent as 10", ArgumentKind::kNumber, 0, 255, nullptr, "0",
     [](ClientSettings &s, ParseState &, int64_t n, const char *) {
         s.snd_tos = static_cast<uint8_t>(n);
         // ECN 11 (congestion experienced) is not for a sender to set: make it 10.
         if (s.snd_tos & 0x2) {
             // The test on bit 1 holds for ECN 10 and 11, and clearing bit 0 leaves 10 as it is:
             // 255 becomes 254 and 3 becomes 2, while 1 (ECN 01) is not touched.
             s.snd_tos = static_cast<uint8_t>(s.snd_tos & ~0x1);
         }
     }},
    {'d', kNoLong, nullptr, "DSCP", "   -d  snd_tos     The DSCP value for Test packets (<64)",
     "DSCP of the test packets; the TOS octet becomes DSCP * 4", ArgumentKind::kNumber, 0, 63, nullptr, "0",
     [](ClientSettings &s, ParseState &, int64_t n, const char *) {
         s.dscp_snd = static_cast<uint8_t>(n);
         // DSCP is the upper six bits of the TOS octet, so 46 gives 184 and the highest value, 63,
         // gives 252, with the ECN bits zero. -t writes the same field, so the later of -t and -d
         // on the command line decides.
         s.snd_tos = static_cast<uint8_t>(s.dscp_snd << 2);
     }},
    {'o', kNoLong, nullptr, "OCTETS", "   -o  otbr        2 Octets to be reflected value in Reflected Mode (<65536)",
     "two octets for the server to reflect (reflect-octets mode)", ArgumentKind::kNumber, 0, 65535, nullptr,
     "none asked",
     [](ClientSettings &s, ParseState &state, int64_t n, const char *) {
         state.control("-o");
         s.otbr = static_cast<uint16_t>(n);
         s.authmode |= kModeReflectOctets;
     }},
    {'i', kNoLong, nullptr, "MSEC", "   -i  interval    The interval between Test packets [ms] (<=10000)",
     "time from one packet's sending to the next one's, in ms", ArgumentKind::kNumber, 0, 10000, nullptr,
     "0: no pause",
     [](ClientSettings &s, ParseState &, int64_t n, const char *) { s.interv_msg = static_cast<uint64_t>(n); }},
    {'6', kNoLong, nullptr, "WORD", "   -6              Use IPv6 if this option is defined. Otherwise, Ipv4 will be used.",
     "use IPv6; takes a word, which is not used", ArgumentKind::kText, 0, 0, nullptr, "IPv4",
     [](ClientSettings &s, ParseState &, int64_t, const char *) { s.socket_family = AF_INET6; }},
    {'v', kNoLong, nullptr, nullptr, "   -v              Verbose mode to give diagnostic info on protocol steps.",
     "verbose: protocol steps, a line per packet, the per-packet list", ArgumentKind::kNone, 0, 0, nullptr, "off",
     [](ClientSettings &s, ParseState &, int64_t, const char *) { s.verbose = true; }},
    {'q', kLongQuiet, "quiet", nullptr, nullptr,
     "quiet: each session's summary only, no line per lost packet and no loss report every ten packets",
     ArgumentKind::kNone, 0, 0, nullptr, "off",
     [](ClientSettings &s, ParseState &, int64_t, const char *) { s.quiet = true; }},
    {'h', kNoLong, nullptr, "WORD", "   -h  word        Prints this help message and exits",
     "the short help text on standard error, exit status 1", ArgumentKind::kText, 0, 0, nullptr, nullptr, nullptr},
    {0, kLongIpv6, "ipv6", nullptr, nullptr, "use IPv6, as -6 WORD does, without a word", ArgumentKind::kNone, 0, 0,
     nullptr, nullptr, [](ClientSettings &s, ParseState &, int64_t, const char *) { s.socket_family = AF_INET6; }},
    {0, kLongJson, "json", nullptr, nullptr,
     "JSON Lines on standard output (objects below); the text lines go to standard error", ArgumentKind::kNone, 0,
     0, nullptr, nullptr, [](ClientSettings &s, ParseState &, int64_t, const char *) { s.json = true; }},
    {0, kLongPaced, "paced", nullptr, nullptr,
     "send a packet every -i ms (above 0) whatever the replies, up to --timeout / -i in flight; each packet's "
     "fate is decided when its reflection comes or its timeout passes",
     ArgumentKind::kNone, 0, 0, nullptr, "stop-and-wait: one packet at a time",
     [](ClientSettings &s, ParseState &, int64_t, const char *) { s.paced = true; }},
    {0, kLongTimeout, "timeout", "MSEC", nullptr, "how long a packet waits for its reflection", ArgumentKind::kNumber,
     1, 60000, nullptr, "2000",
     [](ClientSettings &s, ParseState &, int64_t n, const char *) { s.timeout_msec = static_cast<uint32_t>(n); }},
    {0, kLongControlTimeout, "control-timeout", "SECONDS", nullptr,
     "the deadline of each TWAMP-Control step: connect, ServerGreeting, ServerStart, each Accept-Session, "
     "Start-ACK",
     ArgumentKind::kNumber, 1, 3600, nullptr, "10",
     [](ClientSettings &s, ParseState &state, int64_t n, const char *) {
         state.control("--control-timeout");
         s.control_timeout_sec = static_cast<uint32_t>(n);
     }},
    {0, kLongReportEvery, "report-every", "SECONDS", nullptr,
     "a line (and with --json an interval object) every SECONDS of a session: sent, lost, round trip "
     "min/mean/max/p99 over the interval",
     ArgumentKind::kNumber, 1, 86400, nullptr, "none",
     [](ClientSettings &s, ParseState &, int64_t n, const char *) { s.report_every_sec = static_cast<uint32_t>(n); }},
    {0, kLongStamp, "stamp", nullptr, nullptr,
     "measure against a STAMP (RFC 8762) or TWAMP-Light reflector of the -s host over UDP, without "
     "TWAMP-Control; -a, -o, -P, --control-timeout, --key-file, --key-id and --max-count are refused with it",
     ArgumentKind::kNone, 0, 0, nullptr, "TWAMP",
     [](ClientSettings &s, ParseState &, int64_t, const char *) { s.stamp = true; }},
    {0, kLongStampPort, "stamp-port", "PORT", nullptr, "the reflector's UDP port with --stamp", ArgumentKind::kNumber,
     kStampPort, 65535, "862, or 1024 to 65535", "862",
     [](ClientSettings &s, ParseState &state, int64_t n, const char *) {
         // The row's range starts at 862 and has a gap that min and max cannot express;
         // read_number has already refused 863 to 1023.
         s.stamp_port = static_cast<uint16_t>(n);
         state.stamp_port_given = true;
     }},
    {0, kLongStampTlv, "stamp-tlv", "NAME[=VALUE]", nullptr,
     "with --stamp, ask the reflector for an RFC 8972 TLV (repeatable): location (the addresses and ports it "
     "sees), timestamp-info (its clock), cos=DSCP (the DSCP that arrived; DSCP wanted back), direct (its "
     "packet counters), follow-up (the previous reply's transmit time); -l grows to hold them",
     ArgumentKind::kText, 0, 0, nullptr, "none",
     [](ClientSettings &s, ParseState &state, int64_t, const char *text) {
         state.extension("--stamp-tlv");
         // A null result means the TLV was taken. Anything else is the reason for refusing it,
         // which parse_options prints after the option and its argument before returning 1.
         state.refusal = take_stamp_tlv(text, &s.stamp_ext);
     }},
    // RFC 8972 section 3: an SSID is never 0.
    {0, kLongStampSsid, "stamp-ssid", "N", nullptr,
     "with --stamp, the Session-Sender Identifier of RFC 8972 section 3", ArgumentKind::kNumber, 1, 65535, nullptr,
     "none",
     [](ClientSettings &s, ParseState &state, int64_t n, const char *) {
         state.extension("--stamp-ssid");
         s.stamp_ext.ssid = static_cast<uint16_t>(n);
     }},
    {0, kLongStampKeyFile, "stamp-key-file", "FILE", nullptr,
     "with --stamp, authenticated STAMP (RFC 8762 section 4.4): one KEY line, the HMAC-SHA-256 key in "
     "hexadecimal (32 octets recommended); refused when group or others may read or write it",
     ArgumentKind::kText, 0, 0, nullptr, "none",
     [](ClientSettings &s, ParseState &state, int64_t, const char *text) {
         state.extension("--stamp-key-file");
         s.stamp_key_file = text;
         // Makes check_whole_line use the extended length rules even when no TLV is asked for.
         s.stamp_ext.authenticated = true;
     }},
    {0, kLongPadding, "padding", "KIND", nullptr,
     "with --stamp, what fills the Extra Padding TLV: random (RFC 8972 section 4.1, so that a compressing link "
     "cannot shrink the packets) or zero",
     ArgumentKind::kText, 0, 0, nullptr, "random",
     [](ClientSettings &s, ParseState &state, int64_t, const char *text) {
         state.extension("--padding");
         // Compared as strings, since == on two char pointers would compare addresses. The match
         // is exact, so "Zero" is refused.
         if (std::string(text) == "zero") {
             s.stamp_ext.zero_padding = true;
         } else if (std::string(text) == "random") {
             s.stamp_ext.zero_padding = false;
         } else {
             state.refusal = "random or zero";
         }
     }},
    {0, kLongPlot, "plot", "FILE.svg", nullptr,
     "write an SVG picture of the run: each session's round trip and one-way delays against time, its losses "
     "and each delay's distribution",
     ArgumentKind::kText, 0, 0, nullptr, "none",
     [](ClientSettings &s, ParseState &, int64_t, const char *text) { s.plot_file = text; }},
    {0, kLongKeyFile, "key-file", "FILE", nullptr,
     "KEYID PASSPHRASE lines for modes 2, 4 and 8; needed when -a asks for one of them; refused when group or "
     "others may read or write it",
     ArgumentKind::kText, 0, 0, nullptr, "none",
     [](ClientSettings &s, ParseState &state, int64_t, const char *text) {
         state.control("--key-file");
         s.key_file = text;
     }},
    {0, kLongKeyId, "key-id", "ID", nullptr, "the KeyID of the key file to use", ArgumentKind::kText, 0, 0, nullptr,
     "its only entry",
     [](ClientSettings &s, ParseState &state, int64_t, const char *text) {
         state.control("--key-id");
         s.key_id = text;
     }},
    {0, kLongMaxCount, "max-count", "N", nullptr, "highest PBKDF2 iteration count a greeting may ask for",
     ArgumentKind::kNumber, 1024, kMaxU32, nullptr, "32768",
     [](ClientSettings &s, ParseState &state, int64_t n, const char *) {
         state.control("--max-count");
         s.max_count = static_cast<uint32_t>(n);
     }},
    {0, kLongHelp, "help", nullptr, nullptr, "this help on standard output, exit status 0", ArgumentKind::kNone, 0, 0,
     nullptr, nullptr, [](ClientSettings &, ParseState &, int64_t, const char *) {}},
    {0, kLongVersion, "version", nullptr, nullptr, "the program name and version, exit status 0", ArgumentKind::kNone,
     0, 0, nullptr, nullptr, [](ClientSettings &, ParseState &, int64_t, const char *) {}},
};

// Finds the table row for a value returned by getopt_long. The '?' that stands for an unknown
// option or a missing argument matches no row, so the result is null and parse_options gives up.
const OptionEntry *entry_of(int opt) {
    for (const OptionEntry &entry : kOptions) {
        // Both forms are tried because a row may have two: -q arrives as 'q' and --quiet as
        // kLongQuiet, and both must lead to the same row. The zero checks keep an absent letter or
        // long value from matching.
        if ((entry.letter != 0 && opt == entry.letter) || (entry.value != kNoLong && opt == entry.value)) {
            return &entry;
        }
    }
    return nullptr;
}

// The option as the user wrote it: "-l" or "--timeout".
std::string option_name(const OptionEntry &entry) {
    // A row with a letter goes by that letter. A row without one must have a long_name, since a
    // null pointer cannot be appended to a string.
    return entry.letter != 0 ? std::string("-") + entry.letter : std::string("--") + entry.long_name;
}

// Gives "1024 to 65535" for -p, built from the same bounds read_number checks. A row brings its
// own wording when min and max alone would mislead, as with --stamp-port.
std::string range_text(const OptionEntry &entry) {
    if (entry.range_text != nullptr) {
        return entry.range_text;
    }
    return std::to_string(entry.min) + " to " + std::to_string(entry.max);
}

// The whole text must be a decimal number: "1e3", "0.5" and "abc" are no
// numbers, and 65577 is no 16-bit one.
bool read_number(const OptionEntry &entry, const char *text, int64_t *number) {
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    const long long value = strtoll(text, &end, 10);
    // `end == text` catches an argument without digits, such as "abc" or an empty one; `*end`
    // catches leftovers, as in "1e3", where reading stops at the 'e'. The range check comes before
    // any cast, so the apply functions can narrow the number without losing bits.
    if (errno != 0 || end == text || *end != '\0' || value < entry.min || value > entry.max) {
        return false;
    }
    // Closes the gap inside the row's 862 to 65535: 862 passes, 900 is refused, 1024 passes.
    if (entry.value == kLongStampPort && value != kStampPort && value < 1024) {
        return false;  // RFC 8762 section 4.1: the well-known port, or the User and Dynamic ranges
    }
    *number = value;
    return true;
}

// Derives getopt_long's table from kOptions so that the two cannot drift apart. It is built on the
// first call and kept in a static, so the returned pointer stays valid for later scans.
const option *long_options() {
    static const std::vector<option> table = [] {
        std::vector<option> longs;
        for (const OptionEntry &entry : kOptions) {
            if (entry.long_name != nullptr) {
                // With a null flag pointer getopt_long returns the last member, entry.value, which
                // is what entry_of looks up.
                longs.push_back({entry.long_name, entry.argument != nullptr ? required_argument : no_argument,
                                 nullptr, entry.value});
            }
        }
        // getopt_long takes no length; it stops at an entry of zeros, and without this one it
        // would read past the table.
        longs.push_back({nullptr, 0, nullptr, 0});
        return longs;
    }();
    return table.data();
}

// Plain text that nothing here checks against the JSON actually written, so a change of fields has
// to be repeated by hand. It contains a bare percent sign and must therefore be printed with
// fputs, not used as a printf format.
constexpr const char *kJsonHelp =
    "\nWith --json every line is one object; its \"type\" says which:\n"
    "  session  at the end of each test session: session, server_address,\n"
    "           sender_port, reflector_port, packets, packets_sent, send_failures,\n"
    "           reflections_matched, rt_lost (failed sends included), fw_lost,\n"
    "           sw_lost and their *_loss_ratio_pct (null: no count to divide by),\n"
    "           rtt_ms {min, mean, max, stddev, p50, p90, p99},\n"
    "           jitter_ms {min, mean, max},\n"
    "           forward_delay_ms and backward_delay_ms {min, mean, max, p50, p99},\n"
    "           clocks_synchronized, reflector_delay_ms {mean, max},\n"
    "           discarded {late, duplicate, short, wrong_source, unknown_sequence,\n"
    "           implausible (timestamps that cannot be right), and in modes 2 and 4\n"
    "           and with --stamp-key-file unauthenticated (HMAC does not verify)},\n"
    "           icmp_errors {port_unreachable, host_unreachable,\n"
    "           network_unreachable, administratively_prohibited, time_exceeded,\n"
    "           packet_too_big, other}, ended_by (null, or the ICMP error that\n"
    "           ended it), forward_ttl, forward_tos, backward_ttl, backward_tos\n"
    "           {min, max}, sender_error_estimate and reflector_error_estimate\n"
    "           {ms, synchronized}, interrupted; in reflect-octets mode\n"
    "           reflected_octets_differing\n"
    "           with --stamp-tlv also stamp_tlvs (each asked TLV's status),\n"
    "           reflector_sees_sender, reflector_reached_at, reflector_clock\n"
    "           {sync_in, timestamp_in, sync_out, timestamp_out},\n"
    "           reflector_counters {packets, fw_lost, sw_lost} (null where the\n"
    "           counters went back), and with --stamp-ssid ssid, ssid_mismatches\n"
    "  packet   with -v, for each packet as it completes: session, sequence,\n"
    "           send_time, reflected; when reflected also reflector_sequence,\n"
    "           rtt_ms, network_rtt_ms, forward_delay_ms, backward_delay_ms,\n"
    "           reflector_delay_ms, clocks_consistent, forward_ttl, forward_tos,\n"
    "           backward_ttl, backward_tos; with --stamp also send_time_source\n"
    "           (kernel or clock), and with --stamp-tlv arrived_dscp, arrived_ecn,\n"
    "           reverse_dscp_applied, reflector_rx_count, reflector_tx_count,\n"
    "           follow_up {reflector_sequence, send_time, method}\n"
    "  interval with --report-every, every SECONDS of a session and its last,\n"
    "           partial stretch: session, start_s, end_s (from the session's\n"
    "           start), sent, lost, rtt_ms {min, mean, max, p99}\n"
    "  run      last: program, version, start_time, end_time (RFC 3339, UTC),\n"
    "           server_name, server_address, options {authmode, port_sender,\n"
    "           port_receiver, sessions, packets_per_session, interval_ms,\n"
    "           packet_length, tos, octets_to_reflect, ipv6, paced, timeout_ms,\n"
    "           verbose, and with --stamp stamp_port}, mode, sessions_requested,\n"
    "           sessions_accepted, sessions_not_measured [{request, reason}],\n"
    "           sessions_without_reflection [session numbers],\n"
    "           totals {packets_sent, send_failures, reflections_matched,\n"
    "           rt_lost}, interrupted, signal, failure, exit_status\n"
    "Figures with no sample are null. Percentiles are within 1 % of the exact\n"
    "value. Milliseconds have at most 6 decimals (the nanosecond), percentages at\n"
    "most 4. With --stamp: fw_lost, sw_lost and their ratios are null when the\n"
    "reflector's numbers cannot split the loss (a stateless reflector, or numbers\n"
    "going backwards); the one-way delays and clocks_consistent of a reply stamped\n"
    "in PTP format are null; the run's mode is null.\n";

// Why a plain STAMP packet of `length` octets is refused; empty when it is not.
std::string plain_length_refusal(long length) {
    // Turns the null of an accepted length into an empty string, as a std::string must not be
    // built from null. check_whole_line can then test either kind of refusal with empty().
    const char *why = stamp_length_refusal(length);
    return why != nullptr ? why : "";
}

// The checks that need the whole command line: --stamp refuses what only
// TWAMP-Control carries and has its own packet lengths; --stamp-port needs
// --stamp, and so do the STAMP extension options; --paced needs an interval.
// Prints why and returns false on a refusal.
bool check_whole_line(ClientSettings *s, const ParseState &state) {
    // The checks run in order and the first failure is the only one reported.
    if (s->quiet && s->verbose) {
        fprintf(stderr, "-q and -v cannot be used together\n");
        return false;
    }
    // An IPv6 literal is an IPv6 server whether or not -6 said so.
    in6_addr literal;
    // server_name may still be null, because parse_options tests for it after this call. inet_pton
    // returns 1 only for a valid IPv6 literal: "::1" switches the family, while a host name leaves
    // it as -6 or the default set it. The parsed address itself is not used.
    if (s->server_name != nullptr && inet_pton(AF_INET6, s->server_name, &literal) == 1) {
        s->socket_family = AF_INET6;
    }
    // An interval of 0 means no pause, which leaves a paced run without a rhythm and the
    // documented limit of --timeout / -i packets in flight without a value.
    if (s->paced && s->interv_msg == 0) {
        fprintf(stderr, "--paced needs -i above 0\n");
        return false;
    }
    // A TWAMP run ends here, so the length rules below do not touch its payload_len. When both a
    // port and an extension option were given without --stamp, the message names --stamp-port.
    if (!s->stamp) {
        if (state.stamp_port_given || state.extension_given != nullptr) {
            fprintf(stderr, "%s needs --stamp\n", state.stamp_port_given ? "--stamp-port" : state.extension_given);
            return false;
        }
        return true;
    }
    // Refused rather than ignored, so that a user who passes -P or --key-file does not believe it
    // took effect.
    if (state.control_only != nullptr) {
        fprintf(stderr, "%s cannot be used with --stamp: STAMP has no TWAMP-Control to carry it\n",
                state.control_only);
        return false;
    }
    const StampExtensionSettings &ext = s->stamp_ext;
    // An SSID or a padding kind alone does not count as extended: with only --stamp-ssid the
    // packet keeps the plain default length and the plain length rules.
    const bool extended = ext.any_tlv() || ext.authenticated;
    // Without -l the length is computed from what was asked. A length given with -l is never
    // adjusted, only accepted or refused; `why` is empty for an accepted one, and control then
    // falls through to the final return.
    if (!state.length_given) {
        // Long enough for the asked TLVs (and the authenticated base).
        s->payload_len = extended ? static_cast<uint16_t>(stamp_extension_length(ext)) : kStampDefaultLength;
    } else if (const std::string why = extended ? stamp_extension_length_refusal(ext, s->payload_len)
                                              : plain_length_refusal(s->payload_len);
               !why.empty()) {
        fprintf(stderr, "-l %u refused with --stamp: %s\n", s->payload_len, why.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Lists only the rows that have a usage_line, in table order, so the options without one appear in
// print_help alone.
void usage(const char *progname) {
    fprintf(stderr, "Usage: %s [options]\n", progname);
    fprintf(stderr, "\nWhere \"options\" are:\n");
    for (const OptionEntry &entry : kOptions) {
        if (entry.usage_line != nullptr) {
            fprintf(stderr, "%s\n", entry.usage_line);
        }
    }
}

namespace {

// `text` in words on lines of at most kHelpWidth columns, the first after
// `first` (padded to kHelpIndent), the others indented by kHelpIndent.
constexpr std::size_t kHelpWidth = 80;
// The column at which descriptions start, leaving 80 - 26 = 54 columns for text on each line.
constexpr std::size_t kHelpIndent = 26;

// Fills lines greedily, word by word, with `column` tracking the width of the current line. A
// space in `help` is the only place where a line may break.
std::string wrapped(const std::string &first, const std::string &help) {
    // "(default" stays on the line of its value.
    std::string text = help;
    for (std::size_t at = text.find("(default "); at != std::string::npos; at = text.find("(default ", at)) {
        // Index 8 is the space after "(default". Swapping it for a character that is not a space
        // makes the word search below treat "(default 2000)" as one word. It also stops the loop
        // from finding the same place again, which would never end.
        text[at + 8] = '\x01';
    }
    std::string out = first;
    std::size_t column = first.size();
    // At least one space must separate name and description. A name of 25 characters still fits,
    // while "      --stamp-tlv NAME[=VALUE]", with 30, gets a line of its own and the description
    // starts on the next.
    if (column + 1 > kHelpIndent) {
        out += "\n";
        column = 0;
    }
    out += std::string(kHelpIndent - column, ' ');
    column = kHelpIndent;
    std::size_t start = 0;
    bool line_empty = true;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(start, end - start);
        // The 1 is the space before the word: at column 76 a three-letter word ends exactly at 80
        // and stays, a four-letter one moves down. The line_empty test lets a word too long for
        // any line be printed as it is, without adding blank lines before it.
        if (!line_empty && column + 1 + word.size() > kHelpWidth) {
            out += "\n" + std::string(kHelpIndent, ' ');
            column = kHelpIndent;
            line_empty = true;
        }
        if (!line_empty) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        line_empty = false;
        // Skips the space just found. After the last word `end` is the text's size, so this steps
        // past it and ends the loop.
        start = end + 1;
    }
    // Turns the placeholders back into spaces now that the breaks are settled; both characters are
    // one column wide, so the widths still hold.
    for (char &c : out) {
        if (c == '\x01') {
            c = ' ';
        }
    }
    return out + "\n";
}

constexpr const char *kExitHelp =
    "\nExit status: 0 when every requested session was accepted and measured and each\n"
    "got a reflection (--help and --version too); 1 after a refused command line, -h,\n"
    "a failure of the control connection or of a session's set-up, a requested\n"
    "session that was not measured, or a session in which no reflection came back;\n"
    "128 + N when signal N (SIGINT, SIGTERM) stopped the run.\n";

}  // namespace

// Writes to the stream the caller chooses and returns, leaving the exit to the caller. It covers
// the whole table, where usage() covers a part.
void print_help(FILE *out, const char *progname) {
    fprintf(out, "Usage: %s -s NAME [options]\n", progname);
    fprintf(out, "Measures the network path to a TWAMP server (RFC 5357): round trip, loss each\n"
                 "way, latency and jitter; with --stamp, to a STAMP reflector (RFC 8762).\n\nOptions:\n");
    for (const OptionEntry &entry : kOptions) {
        std::string name = "  ";
        if (entry.letter != 0) {
            name += std::string("-") + entry.letter;
            if (entry.long_name != nullptr) {
                name += std::string(", --") + entry.long_name;
            }
        } else {
            // The four extra spaces take the place of "-q, ", so that long names line up whether
            // or not the option has a letter.
            name += std::string("    --") + entry.long_name;
        }
        if (entry.argument != nullptr) {
            name += std::string(" ") + entry.argument;
        }
        std::string help = entry.help;
        // The range goes in front and the default at the end, so --timeout reads "1 to 60000: how
        // long a packet waits for its reflection (default 2000)".
        if (entry.kind == ArgumentKind::kNumber) {
            help = range_text(entry) + ": " + help;
        }
        if (entry.default_text != nullptr) {
            help += std::string(" (default ") + entry.default_text + ")";
        }
        fputs(wrapped(name, help).c_str(), out);
    }
    fprintf(out, "\nA long option may be shortened to any prefix that names only it.\n");
    fputs(kExitHelp, out);
    fputs(kJsonHelp, out);
}

namespace {

// The words getopt_long left after the options (it moves them to the end).
std::string trailing_words(int argc, char **argv) {
    // Meaningful only after getopt_long has returned -1, when optind is the index of the first
    // word that is not an option.
    std::string words;
    for (int i = optind; i < argc; ++i) {
        words += (words.empty() ? "" : " ") + std::string(argv[i]);
    }
    return words;
}

}  // namespace

// Looks for --help or --version anywhere on the line before it is judged, so they work beside
// options that parse_options would refuse. An unknown option does not stop the scan. A word taken
// as another option's argument does not count: in "-s --help" it is the server name. The first of
// the two found wins, and -h is left to parse_options.
EarlyRequest early_request(int argc, char **argv) {
    std::vector<char *> words(argv, argv + argc);  // getopt_long reorders the words it scans
    // Keeps the null that ends main's argv, which the copied range does not include.
    words.push_back(nullptr);
    const int saved_opterr = opterr;
    // Silences getopt's own messages for this scan; otherwise a bad option would be reported here
    // and again by parse_options. The caller's value is put back at the end.
    opterr = 0;
    optind = 0;
    EarlyRequest found = EarlyRequest::kNone;
    int opt;
    while (found == EarlyRequest::kNone &&
           (opt = getopt_long(argc, words.data(), kOptionString, long_options(), nullptr)) != -1) {
        if (opt == kLongHelp) {
            found = EarlyRequest::kHelp;
        } else if (opt == kLongVersion) {
            found = EarlyRequest::kVersion;
        }
    }
    opterr = saved_opterr;
    // Leaves the next scan to start from the beginning, not from where this one stopped.
    optind = 0;
    return found;
}

// Returns 0 when the settings are ready to use and 1 otherwise. After a 1 they may be partly
// filled, as each option is applied as soon as it is read.
int parse_options(int argc, char **argv) {
    // Comes before the argument count is tested, so even an empty command line clears what an
    // earlier call left behind.
    reset_settings();
    ClientSettings &s = settings_for_parsing();
    if (argc <= 1) {
        return 1;
    }
    ParseState state;
    optind = 0;  // glibc: 0 restarts the scan from scratch, so the parser can run again
    int opt;
    while ((opt = getopt_long(argc, argv, kOptionString, long_options(), nullptr)) != -1) {
        const OptionEntry *entry = entry_of(opt);
        // For an unknown option or a missing argument getopt_long has already printed a message,
        // so none is added. --help and --version do have an apply function, an empty one, and
        // would pass through here without effect; early_request is what detects them.
        if (entry == nullptr || entry->apply == nullptr) {
            return 1;  // -h, an unknown letter or long option, a missing argument
        }
        int64_t number = 0;
        if (entry->kind == ArgumentKind::kNumber && !read_number(*entry, optarg, &number)) {
            fprintf(stderr, "%s %s refused: %s\n", option_name(*entry).c_str(), optarg, range_text(*entry).c_str());
            return 1;
        }
        // For text options optarg points into argv, and -s stores that very pointer in
        // server_name, so argv must outlive the settings.
        entry->apply(s, state, number, optarg);
        // Only apply functions that judge their own text set this, namely those of --stamp-tlv and
        // --padding; numbers were already checked above.
        if (state.refusal != nullptr) {
            fprintf(stderr, "%s %s refused: %s\n", option_name(*entry).c_str(), optarg, state.refusal);
            return 1;
        }
    }
    // Catches stray words, such as the 5 in "-v 5", since -v takes no argument. Without this they
    // would be dropped silently.
    if (optind < argc) {
        fprintf(stderr, "Not an option: %s\n", trailing_words(argc, argv).c_str());
        return 1;
    }
    // Has to follow the scan, because it compares options with each other and may still change
    // socket_family and payload_len.
    if (!check_whole_line(&s, state)) {
        return 1;
    }
    // Without a server name there is nothing to look up: help text and status 1.
    return s.server_name == nullptr ? 1 : 0;
}
