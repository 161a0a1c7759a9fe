/*
 * Turns the command line into client settings and prints the two help texts. One table, kOptions,
 * feeds the short help, the full help and the array getopt_long reads, while the short letters are
 * repeated in kOptionString and in the switch of parse_options. A first scan for --help or
 * --version works on a copy of the words; the real parse then resets the settings, fills them
 * option by option and stops at the first value it refuses. Rules that span several options wait
 * until the scan is over, because options may come in any order.
 */
#include "client/options.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "client/settings.h"
#include "common/metrics.h"
#include "common/stamp.h"
#include "common/stamp_length.h"

namespace {

// Every letter but v takes an argument, -6 and -h included.
constexpr char kOptionString[] = "s:a:p:P:n:m:l:t:d:i:o:h:6:v";

// The values getopt_long hands back for the long options. They count up from 256, so kLongJson is
// 257 and cannot collide with a letter such as 'v' (118) in the same switch. A new value needs a
// row in kOptions and a case in parse_options; lacking either, the option reaches the default
// branch and the command line is refused.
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
    kLongStampTlv,
    kLongStampSsid,
    kLongStampKeyFile,
};

// One row serves both help texts and, when long_name is set, getopt_long as well. The null fields
// steer the result: a row without usage_line stays out of the short help, and a long option
// without argument takes none. Whether a short option takes an argument is decided by
// kOptionString, so the two must be kept in step.
struct OptionEntry {
    char letter;             // the short option; 0 for a long one only
    LongOption value;        // what getopt_long returns for the long one
    const char *long_name;   // nullptr for a short one only
    const char *argument;    // the argument's name in --help; nullptr for none
    const char *usage_line;  // its line of the short help text; nullptr for none
    const char *help;        // its --help description, with its default
};

// In the order of the short help text, then the long options.
constexpr OptionEntry kOptions[] = {
    {'s', kNoLong, nullptr, "NAME", "   -s  server      The TWAMP server IP [Mandatory]",
     "the server's host name or address (required)"},
    {'a', kNoLong, nullptr, "MODE", "   -a  authmode    Default Unauthenticated",
     "mode bits the client accepts, 0 to 511 (default 1: unauthenticated)"},
    {'p', kNoLong, nullptr, "PORT", "   -p  port_sender The miminum Test port sender (>1023)",
     "lowest local test port, 1024 to 65535; each session's port is drawn from PORT to PORT+999 (default 30000)"},
    {'P', kNoLong, nullptr, "PORT", "   -P  port_recv   The minimum Test port receiver (>1023)",
     "the test port asked of the server, 1024 to 65535 (default 20000)"},
    {'n', kNoLong, nullptr, "COUNT", "   -n  test_sess   The number of Test sessions",
     "number of test sessions, 1 to 65535 (default 1)"},
    {'m', kNoLong, nullptr, "COUNT", "   -m  no_test_msg The number of Test packets per Test session",
     "test packets per session, 1 to 4294967295 (default 1)"},
    {'l', kNoLong, nullptr, "OCTETS", "   -l  payload_len The length of Test packets in bytes (>40 <1473)",
     "length of each test packet, 41 to 1472 (default 160); with --stamp 44, or 48 to 1472 for an Extra "
     "Padding TLV (default 44)"},
    {'t', kNoLong, nullptr, "TOS", "   -t  snd_tos     The TOS value for Test packets (<256)",
     "TOS octet of the test packets, 0 to 255; ECN 11 is sent as 10 (default 0)"},
    {'d', kNoLong, nullptr, "DSCP", "   -d  snd_tos     The DSCP value for Test packets (<64)",
     "DSCP of the test packets, 0 to 63; the TOS octet becomes DSCP * 4 (default 0)"},
    {'o', kNoLong, nullptr, "OCTETS",
     "   -o  otbr        2 Octets to be reflected value in Reflected Mode (<65536)",
     "two octets for the server to reflect (reflect-octets mode), 0 to 65535 (default: none asked)"},
    {'i', kNoLong, nullptr, "MSEC", "   -i  interval    The interval between Test packets [ms] (<10000)",
     "time from one packet's sending to the next one's, 0 to 10000 ms (default 0: no pause)"},
    {'6', kNoLong, nullptr, "WORD",
     "   -6              Use IPv6 if this option is defined. Otherwise, Ipv4 will be used.",
     "use IPv6; takes a word, which is not used (default: IPv4)"},
    {'v', kNoLong, nullptr, nullptr,
     "   -v              Verbose mode to give diagnostic info on protocol steps.",
     "verbose: protocol steps, a line per packet, the per-packet list (default: off)"},
    {'h', kNoLong, nullptr, "WORD", "   -h              Prints this help message and exits",
     "the short help text on standard error, exit status 1"},
    {0, kLongIpv6, "ipv6", nullptr, nullptr, "use IPv6, as -6 WORD does, without a word"},
    {0, kLongJson, "json", nullptr, nullptr,
     "JSON Lines on standard output (objects below); the text lines go to standard error"},
    {0, kLongStamp, "stamp", nullptr, nullptr,
     "measure against a STAMP (RFC 8762) or TWAMP-Light reflector of the -s host over UDP, without "
     "TWAMP-Control; -a, -o, -P, --key-file, --key-id and --max-count are refused with it (default: TWAMP)"},
    {0, kLongStampPort, "stamp-port", "PORT", nullptr,
     "the reflector's UDP port with --stamp: 862, or 1024 to 65535 (default 862)"},
    {0, kLongStampTlv, "stamp-tlv", "NAME[=VALUE]", nullptr,
     "with --stamp, ask the reflector for an RFC 8972 TLV (repeatable): location (the addresses and ports it "
     "sees), timestamp-info (its clock), cos=DSCP (the DSCP that arrived; DSCP wanted back), direct (its "
     "packet counters), follow-up (the previous reply's transmit time); -l grows to hold them (default: none)"},
    {0, kLongStampSsid, "stamp-ssid", "N", nullptr,
     "with --stamp, the Session-Sender Identifier of RFC 8972 section 3, 1 to 65535 (default: none)"},
    {0, kLongStampKeyFile, "stamp-key-file", "FILE", nullptr,
     "with --stamp, authenticated STAMP (RFC 8762 section 4.4): one KEY line, the HMAC-SHA-256 key in "
     "hexadecimal (32 octets recommended); refused when group or others may read or write it (default: none)"},
    {0, kLongKeyFile, "key-file", "FILE", nullptr,
     "KEYID PASSPHRASE lines for modes 2, 4 and 8; needed when -a asks for one of them; refused when group or "
     "others may read or write it (default: none)"},
    {0, kLongKeyId, "key-id", "ID", nullptr, "the KeyID of the key file to use (default: its only entry)"},
    {0, kLongMaxCount, "max-count", "N", nullptr,
     "highest PBKDF2 iteration count a greeting may ask for, 1024 to 4294967295 (default 32768)"},
    {0, kLongHelp, "help", nullptr, nullptr, "this help on standard output, exit status 0"},
    {0, kLongVersion, "version", nullptr, nullptr, "the program name and version, exit status 0"},
};

// Derives the getopt_long array from the rows of kOptions that have a long name, so a long option
// and its help text come from the same place. early_request and parse_options share the result.
const option *long_options() {
    // Built on the first call and kept for the rest of the run, since both scans need the same
    // array.
    static const std::vector<option> table = [] {
        std::vector<option> longs;
        for (const OptionEntry &entry : kOptions) {
            if (entry.long_name != nullptr) {
                // The null third member makes getopt_long return entry.value itself; with a
                // pointer there it would store the value and return 0.
                longs.push_back({entry.long_name, entry.argument != nullptr ? required_argument : no_argument,
                                 nullptr, entry.value});
            }
        }
        // getopt_long finds the end of the array by this all-zero entry; without it the search
        // would run past the vector.
        longs.push_back({nullptr, 0, nullptr, 0});
        return longs;
    }();
    // The pointer stays valid after the return because the vector is static and const, so it does
    // not reallocate.
    return table.data();
}

// Printed with fputs, not as a format string, which is why the lone percent sign near its end
// needs no doubling. The member names are written out by hand here and must follow the JSON output
// when that changes.
constexpr const char *kJsonHelp =
    "\nWith --json every line is one object; its \"type\" says which:\n"
    "  session  at the end of each test session: session, server_address, sender_port,\n"
    "           reflector_port, packets, packets_sent, send_failures, reflections_matched,\n"
    "           rt_lost, fw_lost, sw_lost and their *_loss_ratio_pct (null: no count to divide by),\n"
    "           rtt_ms {min, mean, max, stddev, p50, p90, p99}, jitter_ms {min, mean, max},\n"
    "           forward_delay_ms and backward_delay_ms {min, mean, max, p50, p99},\n"
    "           clocks_synchronized, reflector_delay_ms {mean, max},\n"
    "           discarded {late, duplicate, short, wrong_source, unknown_sequence, and in modes 2\n"
    "           and 4 and with --stamp-key-file unauthenticated: reflections whose HMAC does not verify},\n"
    "           forward_ttl, forward_tos, backward_ttl, backward_tos {min, max},\n"
    "           sender_error_estimate and reflector_error_estimate {ms, synchronized}, interrupted\n"
    "  packet   with -v, for each packet as it completes: session, sequence, send_time, reflected;\n"
    "           when reflected also reflector_sequence, rtt_ms, network_rtt_ms, forward_delay_ms,\n"
    "           backward_delay_ms, reflector_delay_ms, clocks_consistent, forward_ttl, forward_tos,\n"
    "           backward_ttl, backward_tos\n"
    "           with --stamp-tlv the session adds stamp_tlvs (each asked TLV's status),\n"
    "           reflector_sees_sender, reflector_reached_at, reflector_clock, reflector_counters\n"
    "           {packets, fw_lost, sw_lost}, with --stamp-ssid ssid, ssid_mismatches; the packet adds\n"
    "           send_time_source (kernel or clock), arrived_dscp, arrived_ecn, reverse_dscp_applied,\n"
    "           reflector_rx_count, reflector_tx_count, follow_up {reflector_sequence, send_time, method}\n"
    "  run      last: program, version, start_time, end_time (RFC 3339, UTC), server_name,\n"
    "           server_address, options, mode, sessions_requested, sessions_accepted,\n"
    "           totals {packets_sent, send_failures, reflections_matched, rt_lost},\n"
    "           interrupted, signal, failure, exit_status\n"
    "Figures with no sample are null. Percentiles are within 1 % of the exact value.\n"
    "With --stamp: fw_lost, sw_lost and their ratios are null when the reflector's numbers cannot\n"
    "split the loss (a stateless reflector, or numbers going backwards); the one-way delays and\n"
    "clocks_consistent of a reply stamped in PTP format are null; the run's mode is null and its\n"
    "options hold stamp_port.\n";

// Reads a leading decimal number and ignores what follows it; text without digits gives 0, which
// the port, count and length checks refuse. An overflow gives LONG_MAX or LONG_MIN with errno set
// to ERANGE, so a caller that tests errno must clear it first.
long number(const char *text) { return strtol(text, nullptr, 10); }

// Takes a long so that the range is tested before any narrowing: 65537 is refused here, while cast
// to 16 bits it would look like 1.
bool valid_port(long value) { return value >= 1024 && value <= 65535; }

// The interval is held unsigned, so this single upper bound covers negative input too.
constexpr uint64_t kMaxIntervalMsec = 10000;
constexpr uint16_t kMinPayload = 41;  // a reflection always carries sender_ttl at offset 40
constexpr uint16_t kMaxPayload = kMaxTestPacket;

// RFC 8762 section 4.1: the well-known port, or one of the User and Dynamic
// ranges of RFC 6335.
bool valid_stamp_port(long value) { return value == kStampPort || valid_port(value); }

// The options that only TWAMP-Control carries (its modes, keys, octets to
// reflect, the port asked of the server): the first one the command line
// gave, as written, or nullptr.
struct ControlOnlyOptions {
    // Points at a string literal passed by parse_options, so nothing has to be freed; later calls
    // of given leave it alone.
    const char *first_given = nullptr;
    void given(const char *name) {
        if (first_given == nullptr) {
            first_given = name;
        }
    }
};

// The checks that need the whole command line: --stamp refuses what only
// TWAMP-Control carries and has its own packet lengths; --stamp-port needs
// --stamp. Prints why and returns false on a refusal.
bool check_stamp_mode(ClientSettings *s, const ControlOnlyOptions &control, bool length_given, bool port_given,
                      const char *extension_given) {
    // Without --stamp the lengths need no further check here. When both kinds of STAMP option were
    // given, the message names --stamp-port, whatever their order on the command line.
    if (!s->stamp) {
        if (port_given || extension_given != nullptr) {
            fprintf(stderr, "%s needs --stamp\n", port_given ? "--stamp-port" : extension_given);
            return false;
        }
        return true;
    }
    // Refused rather than ignored, so that nobody takes a mode or key for active in a measurement
    // that has no control connection.
    if (control.first_given != nullptr) {
        fprintf(stderr, "%s cannot be used with --stamp: STAMP has no TWAMP-Control to carry it\n",
                control.first_given);
        return false;
    }
    const StampExtensionSettings &ext = s->stamp_ext;
    // TLVs and an authenticated base both change the packet length, so either one selects the
    // extension length rules. The SSID is not tested here.
    const bool extended = ext.any_tlv() || ext.key_file != nullptr;
    // The default length in the settings is meant for TWAMP, so without -l it is replaced: by
    // kStampDefaultLength for a plain packet, or by the computed length when TLVs or a key are
    // asked for. A length the user gave is checked but not changed.
    if (!length_given) {
        // Long enough for the asked TLVs (and the authenticated base).
        s->payload_len = extended ? static_cast<uint16_t>(stamp_extension_length(ext)) : kStampDefaultLength;
    } else if (const char *why = extended ? stamp_extension_length_refusal(ext, s->payload_len)
                                          : stamp_length_refusal(s->payload_len)) {
        // The refusal functions return the reason as text and a null pointer for an acceptable
        // length, so reaching this line means the length was turned down.
        fprintf(stderr, "-l %u refused with --stamp: %s\n", s->payload_len, why);
        return false;
    }
    return true;
}

}  // namespace

// Walks kOptions in table order; the layout of each line is part of the stored text, so nothing is
// aligned here.
void usage(const char *progname) {
    fprintf(stderr, "Usage: %s [options]\n", progname);
    fprintf(stderr, "\nWhere \"options\" are:\n");
    for (const OptionEntry &entry : kOptions) {
        // Rows for long options carry no short help line, and passing their null pointer to %s
        // would be undefined.
        if (entry.usage_line != nullptr) {
            fprintf(stderr, "%s\n", entry.usage_line);
        }
    }
}

// Builds the name column from the table fields, unlike usage, which prints ready-made lines. The
// stream is the caller's choice and is not closed here.
void print_help(FILE *out, const char *progname) {
    fprintf(out, "Usage: %s -s NAME [options]\n", progname);
    fprintf(out, "Measures the network path to a TWAMP server (RFC 5357): round trip, loss each way,\n"
                 "latency and jitter; with --stamp, to a STAMP reflector (RFC 8762).\n\nOptions:\n");
    for (const OptionEntry &entry : kOptions) {
        // The longest name at present, four spaces and --stamp-tlv NAME[=VALUE], takes 28
        // characters plus the terminator. snprintf would cut a name of more than 31 characters, so
        // a longer option needs a larger buffer.
        char name[32];
        if (entry.letter != 0) {
            snprintf(name, sizeof name, "-%c %s", entry.letter, entry.argument != nullptr ? entry.argument : "");
        } else {
            snprintf(name, sizeof name, "    --%s%s%s", entry.long_name, entry.argument != nullptr ? " " : "",
                     entry.argument != nullptr ? entry.argument : "");
        }
        // The column is padded to 14 characters but not cut: a longer name pushes its help text to
        // the right.
        fprintf(out, "  %-14s %s\n", name, entry.help);
    }
    fprintf(out, "\nA long option may be shortened to any prefix that names only it.\n");
    fputs(kJsonHelp, out);
}

// Scans with the same option string and long options as parse_options, so both agree on which
// words are arguments. In "-s --help" the second word is the argument of -s and therefore not a
// request for help. The settings are not touched.
EarlyRequest early_request(int argc, char **argv) {
    std::vector<char *> words(argv, argv + argc);  // getopt_long reorders the words it scans
    words.push_back(nullptr);
    const int saved_opterr = opterr;
    // Keeps getopt_long from printing its own message about a bad option; parse_options meets the
    // same option later and reports it then.
    opterr = 0;
    // Starts the scan from the first word, whatever an earlier scan left behind.
    optind = 0;
    EarlyRequest found = EarlyRequest::kNone;
    int opt;
    // The test of found comes first, so no further word is read once a request is seen and the
    // first one wins.
    while (found == EarlyRequest::kNone &&
           (opt = getopt_long(argc, words.data(), kOptionString, long_options(), nullptr)) != -1) {
        // Other results, the '?' of an unknown option included, are passed over, so --help is
        // still found after a mistake earlier on the line.
        if (opt == kLongHelp) {
            found = EarlyRequest::kHelp;
        } else if (opt == kLongVersion) {
            found = EarlyRequest::kVersion;
        }
    }
    // opterr and optind are globals of the C library: the caller's message setting is put back,
    // and the next scan begins afresh.
    opterr = saved_opterr;
    optind = 0;
    return found;
}

// Writes straight into the shared settings while scanning, so after a return of 1 they may be
// partly filled and are not fit for a run. When an option is repeated, the later value usually
// replaces the earlier one; --stamp-tlv is passed to take_stamp_tlv each time.
int parse_options(int argc, char **argv) {
    // Must come before the scan, so that an option not given has its default and nothing remains
    // from an earlier parse.
    reset_settings();
    ClientSettings &s = settings_for_parsing();
    // A bare program name cannot hold the required server name, so the help text is asked for at
    // once.
    if (argc <= 1) {
        return 1;
    }
    // These four locals remember what was typed, which the settings alone cannot tell: a length
    // equal to the default looks the same whether or not -l was given.
    ControlOnlyOptions control;
    bool length_given = false;
    bool stamp_port_given = false;
    const char *stamp_extension_given = nullptr;  // the first STAMP extension option, as written
    optind = 0;  // glibc: 0 restarts the scan from scratch, so the parser can run again
    int opt;
    // Words left over after the options are not looked at.
    while ((opt = getopt_long(argc, argv, kOptionString, long_options(), nullptr)) != -1) {
        switch (opt) {
        case 's':
            // Keeps a pointer into argv and no copy, so argv must outlive the settings.
            s.server_name = optarg;
            break;
        case 'a':
            control.given("-a");
            // A negative number turns into a large unsigned one, -1 into 4294967295, and is
            // refused by the same upper bound.
            s.authmode = static_cast<uint32_t>(number(optarg));
            if (s.authmode > kAllModesMask) {
                return 1;
            }
            break;
        case 'p':
            s.port_send = number(optarg);
            if (!valid_port(s.port_send)) {
                return 1;
            }
            break;
        case 'P':
            control.given("-P");
            s.port_recv = number(optarg);
            if (!valid_port(s.port_recv)) {
                return 1;
            }
            break;
        case 'n': {
            // strtol sets errno on overflow but does not clear it on success, so an old ERANGE
            // would otherwise refuse a good value.
            errno = 0;
            const long value = number(optarg);
            // Values that do not fit the 16-bit count are refused like the others.
            if (errno == ERANGE || value > 65535 || value <= 0) {
                perror("strtol");
                return 1;
            }
            // The range test ran on the long value, so this cast loses nothing; unchecked, 65537
            // would have become 1 session.
            s.test_sessions_no = static_cast<uint16_t>(value);
            break;
        }
        case 'm': {
            errno = 0;
            const long value = number(optarg);
            if (errno == ERANGE || value == LONG_MAX || value > 4294967295L || value <= 0) {
                perror("client");
                return 1;
            }
            // Within 1 to 4294967295 after the test above; unchecked, 4294967296 would have become
            // 0 packets.
            s.test_sessions_msg = static_cast<uint32_t>(value);
            break;
        }
        case 'l':
            // Tells check_stamp_mode to judge this length instead of choosing one.
            length_given = true;
            s.payload_len = static_cast<uint16_t>(number(optarg));
            if (s.payload_len < kMinPayload || s.payload_len > kMaxPayload) {
                return 1;
            }
            break;
        case 't':
            s.snd_tos = static_cast<uint8_t>(number(optarg));
            // ECN 11 (congestion experienced) is not for a sender to set: make it 10.
            if (s.snd_tos & 0x2) {
                // Clearing the lowest bit when the second is set leaves ECN 10 as it is and turns
                // 11 into 10: -t 187 is stored as 186.
                s.snd_tos = static_cast<uint8_t>(s.snd_tos & ~0x1);
            }
            break;
        case 'd':
            s.dscp_snd = static_cast<uint8_t>(number(optarg));
            if (s.dscp_snd > 63) {
                return 1;
            }
            // The DSCP fills the upper six bits of the octet and the ECN bits become 0: -d 46
            // gives TOS 184. This is the same field -t writes, so the later of the two options
            // decides.
            s.snd_tos = static_cast<uint8_t>(s.dscp_snd << 2);
            break;
        case 'i':
            // -1 becomes 18446744073709551615 here, which the upper bound refuses.
            s.interv_msg = static_cast<uint64_t>(number(optarg));
            if (s.interv_msg > kMaxIntervalMsec) {
                return 1;
            }
            break;
        case 'o':
            control.given("-o");
            s.otbr = static_cast<uint16_t>(number(optarg));
            // Asking for octets to be reflected adds the mode bit to authmode as it stands at this
            // point of the scan, so -o by itself is enough to request the mode.
            s.authmode |= kModeReflectOctets;
            break;
        case '6':
        case kLongIpv6:
            s.socket_family = AF_INET6;
            break;
        case 'v':
            // Not a member of s: the session code reads this variable directly.
            verbose = 1;
            break;
        case kLongJson:
            s.json = true;
            break;
        case kLongStamp:
            s.stamp = true;
            break;
        case kLongStampTlv:
            // Keeps the first STAMP extension option, so that a missing --stamp is reported with
            // the name the user typed first.
            stamp_extension_given = stamp_extension_given != nullptr ? stamp_extension_given : "--stamp-tlv";
            // Returns the reason for a refusal, or null when the TLV was taken into stamp_ext;
            // repeated options work on the same structure.
            if (const char *why = take_stamp_tlv(optarg, &s.stamp_ext)) {
                fprintf(stderr, "--stamp-tlv %s refused: %s\n", optarg, why);
                return 1;
            }
            break;
        case kLongStampSsid: {
            stamp_extension_given = stamp_extension_given != nullptr ? stamp_extension_given : "--stamp-ssid";
            // strtol is called directly because the whole argument must be a number: for "12x" end
            // points at the x, and for an empty word it equals optarg. Both are refused.
            char *end = nullptr;
            errno = 0;
            const long value = strtol(optarg, &end, 10);
            // RFC 8972 section 3: an SSID is never 0.
            if (errno != 0 || end == optarg || *end != '\0' || value < 1 || value > 65535) {
                fprintf(stderr, "--stamp-ssid %s refused: 1 to 65535\n", optarg);
                return 1;
            }
            s.stamp_ext.ssid = static_cast<uint16_t>(value);
            break;
        }
        case kLongStampKeyFile:
            stamp_extension_given = stamp_extension_given != nullptr ? stamp_extension_given : "--stamp-key-file";
            s.stamp_ext.key_file = optarg;
            break;
        case kLongStampPort: {
            // Port 862 lies below the range valid_port takes, so the STAMP port has its own check.
            const long value = number(optarg);
            if (!valid_stamp_port(value)) {
                fprintf(stderr, "--stamp-port %s refused: 862, or 1024 to 65535\n", optarg);
                return 1;
            }
            s.stamp_port = static_cast<uint16_t>(value);
            stamp_port_given = true;
            break;
        }
        case kLongKeyFile:
            control.given("--key-file");
            s.key_file = optarg;
            break;
        case kLongKeyId:
            control.given("--key-id");
            s.key_id = optarg;
            break;
        case kLongMaxCount: {
            control.given("--max-count");
            char *end = nullptr;
            errno = 0;
            // Parsed strictly, like the SSID. strtoul accepts a minus sign and wraps, so with a
            // 64-bit long -1 becomes a value far above the upper limit and is refused.
            const unsigned long value = strtoul(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || value < 1024 || value > 4294967295UL) {
                return 1;
            }
            s.max_count = static_cast<uint32_t>(value);
            break;
        }
        case kLongHelp:
        case kLongVersion:
            break;  // answered by early_request before the command line is read
        default:  // -h, an unknown letter or long option, a missing argument
            return 1;
        }
    }
    // Runs after the scan, so "-l 60 --stamp" and "--stamp -l 60" are judged alike.
    if (!check_stamp_mode(&s, control, length_given, stamp_port_given, stamp_extension_given)) {
        return 1;
    }
    // Without a server name there is nothing to look up: help text and status 1.
    return s.server_name == nullptr ? 1 : 0;
}
