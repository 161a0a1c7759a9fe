#include "server/options.h"

#include <getopt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string>

#include "common/twamp.h"
#include "common/version.h"
#include "server/descriptor_budget.h"
#include "server/io_engine.h"
#include "server/journal.h"
#include "server/key_settings.h"
#include "server/settings.h"
#include "server/stamp_settings.h"
#include "server/worker_settings.h"
#include "common/security/token.h"

namespace {

constexpr int kLowestPortMin = 1024;
constexpr int kHighestPortMin = 64535;
constexpr long kHighestPort = 65535;
// --stamp-port: the well-known port, or one of the User and Dynamic ports
// (RFC 8762 section 4.1).
constexpr long kLowestStampUserPort = 1024;
constexpr long kLongestStampIdle = 604800;  // a week, in seconds
constexpr int kHelpWidth = 80;
constexpr int kHelpNameWidth = 22;  // the option column of --help, its two blanks of indent included

// A colon marks a letter that takes a value, so -6 and -h consume a word as well, as their WORD
// rows in the table say; of these letters only v stands alone. The string is separate from the
// table, whose short rows serve the help alone, so a new letter has to be added to both.
constexpr const char kShortOptions[] = "a:p:o:h:6:v";

constexpr const char kOptionList[] =
    "\t-a authmode\t\tDefault is Unauthenticated\n"
    "\t-p port_min\t\tPort range for Test receivers based on port_min (>1063)\n"
    "\t-o servo     \t2 Octets to be reflected by Sender in Reflected Mode (<65536)\n"
    "\t-6              Use IPv6 if this option is defined. Otherwise, Ipv4 will be used.\n"
    "\t-v              Enable verbose output.\n"
    "\t-h         \t\tPrints this help message and exits\n";

// getopt_long's value for each long option (outside the range of letters).
enum LongOptionId : int {
    kOptHelp = 256,
    kOptVersion,
    kOptIpv6,
    kOptStamp,
    kOptStampPort,
    kOptAllow,
    kOptStampSessions,
    kOptStampStateless,
    kOptStampKeyFile,
    kOptKeyFile,
    kOptCount,
    kOptWorkers,
    kOptMaxConnections,
    kOptMaxSessions,
    kOptStampOnly,
    kOptStampIdle,
    kOptStampCos,
    kOptStampLocation,
    kOptStampSessionKey,
    kOptIoEngine,
};

// How an option's value is read. A number is read whole (a sign allowed,
// nothing after it) and must lie in the row's range; anything else is refused
// with the option, the value and the range.
enum class ValueKind { kNone, kText, kNumber };

// Every option, in the order --help lists them. Long-only rows carry their id.
struct OptionRow {
    char letter;            // the short option, 0 for none
    const char *long_name;  // nullptr for none
    int id;                 // getopt's value: the letter or a LongOptionId
    const char *value;      // the value's name in the help, "" for none
    const char *meaning;
    ValueKind kind;
    long min, max;                  // kNumber: the values accepted
    std::string (*range_text)();    // the range as --help and a refusal write it; nullptr: "MIN to MAX"
    std::string (*default_text)();  // nullptr: no default to show
};

// What the descriptor limit leaves for the connections and each one's
// sessions, with the workers asked for so far.
long connection_budget() { return descriptor_budget(descriptor_limit(), workers()); }
long session_budget() { return connection_budget() > 1 ? connection_budget() - 1 : 0; }

std::string budget_text(long budget) {
    return "1 to " + std::to_string(budget) + ", what the descriptor limit of " + std::to_string(descriptor_limit()) +
           " leaves";
}

std::string default_authmode() { return std::to_string(kModeUnauthenticated) + " (unauthenticated)"; }
std::string default_port_min() { return std::to_string(kDefaultPortMin); }
std::string default_servo() { return "0"; }
std::string default_family() { return "IPv4"; }
std::string default_verbose() { return "off"; }
std::string default_count() { return std::to_string(kMinCount); }
std::string default_key_file() { return "none"; }
std::string default_stamp() { return "off"; }
std::string default_stamp_port() { return std::to_string(kStampPort); }
std::string default_allow() { return "none"; }
std::string default_stamp_sessions() { return std::to_string(kStampSessionsDefault); }
std::string default_stamp_mode() { return "stateful"; }
std::string default_stamp_key_file() { return "unauthenticated"; }
std::string default_workers() { return "1"; }
std::string default_max_connections() { return std::to_string(kDefaultMaxConnections); }
std::string default_max_sessions() { return std::to_string(kDefaultMaxSessions); }
std::string default_stamp_only() { return "TWAMP-Control too"; }
std::string default_stamp_idle() { return std::to_string(kStampRefwait.count()); }
std::string default_stamp_cos() { return "accept"; }
std::string default_stamp_location() { return "all"; }
std::string default_stamp_session_key() { return "ssid,address,port"; }
std::string default_io_engine() { return "auto"; }

std::string range_count() { return "a power of two, 1024 to 2147483648"; }
std::string range_stamp_port() { return "862, or 1024 to 65535"; }
std::string range_workers() { return "1 to 256, or auto"; }
std::string range_connections() { return budget_text(connection_budget()); }
std::string range_sessions() { return budget_text(session_budget()); }

constexpr ValueKind kNone = ValueKind::kNone;
constexpr ValueKind kText = ValueKind::kText;
constexpr ValueKind kNumber = ValueKind::kNumber;

const OptionRow kOptionTable[] = {
    {'a', nullptr, 'a', "authmode", "mode bits offered to clients", kNumber, 0, kAllModesMask, nullptr,
     default_authmode},
    {'p', nullptr, 'p', "port_min", "test ports drawn from port_min to port_min + 999 when the requested one is taken",
     kNumber, kLowestPortMin, kHighestPortMin, nullptr, default_port_min},
    {'o', nullptr, 'o', "servo", "server octets returned in reflect-octets mode; also offers that mode", kNumber, 0,
     UINT16_MAX, nullptr, default_servo},
    {'6', nullptr, '6', "WORD", "use IPv6 (the value is not read)", kText, 0, 0, nullptr, default_family},
    {0, "ipv6", kOptIpv6, "", "use IPv6, as -6 does", kNone, 0, 0, nullptr, default_family},
    {0, "key-file", kOptKeyFile, "FILE",
     "KEYID PASSPHRASE lines for modes 2, 4 and 8; needed when -a offers one of them; refused when group or "
     "others may read or write it",
     kText, 0, 0, nullptr, default_key_file},
    {0, "count", kOptCount, "N", "PBKDF2 iteration count offered in greetings with a security mode", kNumber,
     kMinCount, UINT32_MAX, range_count, default_count},
    {0, "max-connections", kOptMaxConnections, "N",
     "control connections served at once; one more is greeted with no mode and closed", kNumber, 1, INT_MAX,
     range_connections, default_max_connections},
    {0, "max-sessions", kOptMaxSessions, "N", "test sessions admitted per control connection", kNumber, 1, INT_MAX,
     range_sessions, default_max_sessions},
    {'v', nullptr, 'v', "", "verbose output", kNone, 0, 0, nullptr, default_verbose},
    {'h', nullptr, 'h', "WORD", "print the usage text to standard error and exit with status 1", kText, 0, 0,
     nullptr, nullptr},
    {0, "stamp", kOptStamp, "",
     "also answer STAMP (RFC 8762) and TWAMP-Light test packets on a UDP port; needs --allow", kNone, 0, 0, nullptr,
     default_stamp},
    {0, "stamp-only", kOptStampOnly, "",
     "the STAMP reflector alone, as --stamp, without the TWAMP-Control listener (nothing binds TCP 862); the "
     "options of TWAMP-Control are refused with it",
     kNone, 0, 0, nullptr, default_stamp_only},
    {0, "stamp-port", kOptStampPort, "N", "UDP port of the STAMP reflector, outside the test ports (-p to -p + 999)",
     kNumber, kStampPort, kHighestPort, range_stamp_port, default_stamp_port},
    {0, "allow", kOptAllow, "PREFIX",
     "answer STAMP senders in this IPv4 or IPv6 prefix, e.g. 192.0.2.0/24, 2001:db8::/32, 0.0.0.0/0 for anyone "
     "(repeatable; at least one with --stamp)",
     kText, 0, 0, nullptr, default_allow},
    {0, "stamp-sessions", kOptStampSessions, "N", "stateful STAMP sessions kept at most; a new one evicts the longest idle",
     kNumber, static_cast<long>(kStampSessionsMin), static_cast<long>(kStampSessionsMax), nullptr,
     default_stamp_sessions},
    {0, "stamp-idle", kOptStampIdle, "SECONDS",
     "a stateful STAMP session with no request for this long ends with its line (REFWAIT)", kNumber, 1,
     kLongestStampIdle, nullptr, default_stamp_idle},
    {0, "stamp-cos", kOptStampCos, "POLICY",
     "the DSCP a Class of Service TLV may ask for in the reply (RFC 8972 section 4.4): accept any, ignore "
     "every request, or only those listed, e.g. 0,10-14,46; a request refused is answered with the DSCP that "
     "arrived and RP 1",
     kText, 0, 0, nullptr, default_stamp_cos},
    {0, "stamp-location", kOptStampLocation, "WHAT",
     "what a Location TLV reports (RFC 8972 section 4.2.2): all, ports only, or none (zeros), so that a "
     "reflector behind a NAT keeps its inside address to itself",
     kText, 0, 0, nullptr, default_stamp_location},
    {0, "stamp-session-key", kOptStampSessionKey, "LIST",
     "what names a stateful STAMP session with the local address and port (RFC 8972 section 3): ssid, address "
     "(the sender's) and port (the sender's), separated by commas; without port a sender that varies its port "
     "stays one session (needs --workers 1)",
     kText, 0, 0, nullptr, default_stamp_session_key},
    {0, "stamp-stateless", kOptStampStateless, "",
     "STAMP replies carry the request's sequence number; no sessions are kept", kNone, 0, 0, nullptr,
     default_stamp_mode},
    {0, "stamp-key-file", kOptStampKeyFile, "FILE",
     "authenticated STAMP (RFC 8762 section 4.4): PREFIX KEY lines, KEY in hexadecimal (32 octets recommended); "
     "a sender's key is that of the first prefix holding it, senders outside every prefix are not answered; "
     "refused when group or others may read or write it",
     kText, 0, 0, nullptr, default_stamp_key_file},
    {0, "workers", kOptWorkers, "N",
     "threads that reflect test packets (auto: one per usable CPU); the STAMP sessions are divided between them",
     kText, 0, 0, range_workers, default_workers},
    {0, "io-engine", kOptIoEngine, "ENGINE",
     "how test packets are received and sent: epoll, io_uring, or auto for io_uring where the system allows it "
     "and epoll elsewhere",
     kText, 0, 0, nullptr, default_io_engine},
    {0, "help", kOptHelp, "", "print this help to standard output and exit", kNone, 0, 0, nullptr, nullptr},
    {0, "version", kOptVersion, "", "print the program's version and exit", kNone, 0, 0, nullptr, nullptr},
};

const OptionRow *row_of(int opt) {
    for (const OptionRow &row : kOptionTable) {
        if (row.id == opt) {
            return &row;
        }
    }
    return nullptr;
}

// The option as the user writes it: "-p" or "--stamp-port".
std::string option_name(const OptionRow &row) {
    return row.letter != 0 ? std::string("-") + row.letter : std::string("--") + row.long_name;
}

std::string range_of(const OptionRow &row) {
    if (row.range_text != nullptr) {
        return row.range_text();
    }
    return std::to_string(row.min) + " to " + std::to_string(row.max);
}

// getopt_long's table, made from the option table's long names.
const option *long_options() {
    // Room for every row, so that no long option can be left out; the rest
    // stays zero and ends the table.
    static option table[std::size(kOptionTable) + 1] = {};
    // Each call writes the same rows to the same places of the static table, so a pointer from an
    // earlier call stays usable. Rows without a long name leave no gap, since `n` moves only when
    // a row is stored; a gap would end the table early for getopt_long.
    std::size_t n = 0;
    for (const OptionRow &row : kOptionTable) {
        if (row.long_name != nullptr) {
            // The null third field makes getopt_long return row.id instead of storing it through a
            // pointer.
            table[n++] = {row.long_name, row.value[0] != '\0' ? required_argument : no_argument, nullptr, row.id};
        }
    }
    return table;
}

// A whole decimal number from `low` to `high`; false for anything else
// ("1e3", "0x10", "5 " and "" are no numbers).
bool parse_number(const char *text, long low, long high, long *value) {
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    // Each test catches a different failure: no digits at all, a tail as in "862x", a number too
    // large for long, which strtol clamps and flags in errno, and a value outside the range. On
    // failure *value is left as it was.
    if (end == text || *end != '\0' || errno != 0 || v < low || v > high) {
        return false;
    }
    *value = v;
    return true;
}

// The rules of one row beyond its range.
bool number_fits(int opt, long number) {
    switch (opt) {
    case kOptStampPort:
        return number == kStampPort || number >= kLowestStampUserPort;
    case kOptCount:
        return count_valid(static_cast<uint32_t>(number));
    default:
        return true;
    }
}

// "-o -5 refused: 0 to 65535".
void refuse_value(const OptionRow &row, const char *value, const std::string &why) {
    fprintf(stderr, "%s%s %s refused: %s\n", error_mark(), option_name(row).c_str(), value, why.c_str());
}

// What the parser keeps beside the settings while it reads the command line.
struct ParseState {
    bool stamp_option_seen = false;  // an option that needs --stamp
    bool limits_given = false;       // --max-connections or --max-sessions
    const OptionRow *control_only = nullptr;  // the first option given that only TWAMP-Control uses
    void control(const OptionRow *row) {
        if (control_only == nullptr) {
            control_only = row;
        }
    }
};

// The options that only TWAMP-Control uses.
bool serves_control_only(int opt) {
    switch (opt) {
    case 'a':
    case 'p':
    case 'o':
    case kOptKeyFile:
    case kOptCount:
    case kOptMaxConnections:
    case kOptMaxSessions:
        return true;
    default:
        return false;
    }
}

// One option's value into the settings. False after printing why it is
// refused (or, for -h, an unknown option or a missing value, after getopt
// has said which).
bool take_option(const OptionRow *row, int opt, const char *value, long number, ParseState *state) {
    StampSettings &stamp = stamp_settings_to_parse();
    if (serves_control_only(opt)) {
        state->control(row);
    }
    switch (opt) {
    case 'a':
        set_authmode(static_cast<uint32_t>(number));
        return true;
    case 'p':
        set_port_min(static_cast<int>(number));
        return true;
    case 'o':
        set_servo(static_cast<uint16_t>(number));
        set_authmode(authmode() | kModeReflectOctets);
        return true;
    case '6':
    case kOptIpv6:
        set_socket_family(AF_INET6);
        return true;
    case 'v':
        set_verbose_output(true);
        return true;
    case kOptKeyFile:
        set_key_file_path(value);
        return true;
    case kOptCount:
        set_greeting_count(static_cast<uint32_t>(number));
        return true;
    case kOptMaxConnections:
        set_max_connections(static_cast<int>(number));
        state->limits_given = true;
        return true;
    case kOptMaxSessions:
        set_max_sessions(static_cast<int>(number));
        state->limits_given = true;
        return true;
    case kOptWorkers: {
        int count = 0;
        if (!parse_workers(value, &count)) {
            refuse_value(*row, value, range_of(*row));
            return false;
        }
        set_workers(count);
        return true;
    }
    case kOptIoEngine: {
        IoEngine engine = IoEngine::kAuto;
        if (!parse_io_engine(value, &engine)) {
            refuse_value(*row, value, "auto, epoll or io_uring");
            return false;
        }
        set_io_engine(engine);
        return true;
    }
    case kOptHelp:
    case kOptVersion:
        return true;  // answered by main before the options are parsed
    case kOptStamp:
        stamp.enabled = true;
        return true;
    case kOptStampOnly:
        stamp.enabled = true;
        stamp.only = true;
        return true;
    case kOptStampIdle:
        stamp.idle = std::chrono::seconds(number);
        state->stamp_option_seen = true;
        return true;
    case kOptStampCos:
    case kOptStampLocation:
    case kOptStampSessionKey: {
        const char *why = opt == kOptStampCos        ? parse_stamp_cos(value, &stamp.permitted_dscp)
                          : opt == kOptStampLocation ? parse_stamp_location(value, &stamp.location)
                                                     : parse_stamp_session_key(value, &stamp.session_key);
        if (why != nullptr) {
            refuse_value(*row, value, why);
            return false;
        }
        state->stamp_option_seen = true;
        return true;
    }
    case kOptStampStateless:
        stamp.stateless = true;
        state->stamp_option_seen = true;
        return true;
    case kOptStampKeyFile:
        stamp.key_file = value;
        state->stamp_option_seen = true;
        return true;
    case kOptStampPort:
        stamp.port = static_cast<uint16_t>(number);
        state->stamp_option_seen = true;
        return true;
    case kOptStampSessions:
        stamp.sessions = static_cast<std::size_t>(number);
        state->stamp_option_seen = true;
        return true;
    case kOptAllow: {
        AllowPrefix prefix;
        if (const char *why = parse_allow_prefix(value, &prefix); why != nullptr) {
            refuse_value(*row, value, why);
            return false;
        }
        stamp.allow.add(prefix);
        state->stamp_option_seen = true;
        return true;
    }
    default:  // -h, an unknown option or a missing value (getopt has said which)
        return false;
    }
}

// The limits given, once every option is read (the workers' descriptors
// come off the budget): each up to what the descriptor limit leaves; giving
// either lets the sockets in use grow to that budget. (The defaults stand
// whatever the limit: a server short of descriptors says so as it runs.)
// False after printing why.
bool limits_fit(const ParseState &state) {
    if (!state.limits_given) {
        return true;
    }
    const long connections = connection_budget();
    if (max_connections() > connections) {
        refuse_value(*row_of(kOptMaxConnections), std::to_string(max_connections()).c_str(),
                     budget_text(connections));
        return false;
    }
    if (max_sessions() > session_budget()) {
        refuse_value(*row_of(kOptMaxSessions), std::to_string(max_sessions()).c_str(), budget_text(session_budget()));
        return false;
    }
    if (static_cast<long>(max_connections()) * max_sessions() > kMostTableSessions) {
        const long most = kMostTableSessions / max_connections();
        refuse_value(*row_of(kOptMaxSessions), std::to_string(max_sessions()).c_str(),
                     "1 to " + std::to_string(most) + ", so that --max-connections " +
                         std::to_string(max_connections()) + " times it is at most " +
                         std::to_string(kMostTableSessions));
        return false;
    }
    set_used_socket_limit(static_cast<int>(connections));
    return true;
}

// The rules between options, once all are read. False after printing why.
bool stamp_options_agree(const char *progname, const ParseState &state) {
    const StampSettings &stamp = stamp_settings();
    if (!stamp.enabled) {
        if (state.stamp_option_seen) {
            fprintf(stderr,
                    "%s%s: --allow, --stamp-port, --stamp-sessions, --stamp-idle, --stamp-cos, --stamp-location, "
                    "--stamp-session-key, --stamp-stateless and --stamp-key-file need --stamp\n",
                    error_mark(), progname);
            return false;
        }
        return true;
    }
    if (stamp.only && state.control_only != nullptr) {
        fprintf(stderr, "%s%s cannot be used with --stamp-only: there is no TWAMP-Control\n", error_mark(),
                option_name(*state.control_only).c_str());
        return false;
    }
    if (stamp.allow.empty()) {
        // RFC 4656 section 6.2: an open reflector answers spoofed sources and
        // can be aimed at third parties.
        fprintf(stderr, "%s%s: --stamp needs at least one --allow PREFIX (0.0.0.0/0 answers anyone)\n", error_mark(),
                progname);
        return false;
    }
    if ((stamp.session_key & kStampKeyPort) == 0 && workers() > 1) {
        // The kernel spreads a port group's senders over the workers by
        // addresses and ports: one sender's ports would land in several
        // session tables.
        fprintf(stderr, "%s%s: --stamp-session-key without port needs --workers 1\n", error_mark(), progname);
        return false;
    }
    if (!stamp.only && stamp.port >= port_min() && stamp.port < port_max()) {
        fprintf(stderr, "%s%s: --stamp-port %u lies in the test ports %d to %d\n", error_mark(), progname,
                static_cast<unsigned>(stamp.port), port_min(), port_max() - 1);
        return false;
    }
    return true;
}

// Words that are neither an option nor an option's value (getopt_long has
// moved them to the end): refused, all named on one line.
bool no_stray_words(int argc, char *argv[]) {
    if (optind >= argc) {
        return true;
    }
    std::string words;
    for (int i = optind; i < argc; i++) {
        words += (words.empty() ? "" : " ") + std::string(argv[i]);
    }
    fprintf(stderr, "%s%s refused: %s\n", error_mark(), words.c_str(),
            argc - optind == 1 ? "not an option, nor the value of one" : "not options, nor the values of any");
    return false;
}

// `text` in lines of at most kHelpWidth columns, each after `indent` blanks
// but the first, which follows what is already written (`column` columns).
void print_wrapped(FILE *out, const std::string &text, int column, int indent) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t room = static_cast<std::size_t>(kHelpWidth - column);
        std::size_t end = text.size();
        if (end - at > room) {
            end = text.rfind(' ', at + room);
            if (end == std::string::npos || end <= at) {
                end = text.find(' ', at + room);  // a word longer than the line stands alone
                end = end == std::string::npos ? text.size() : end;
            }
        }
        fprintf(out, "%s\n", text.substr(at, end - at).c_str());
        at = end;
        while (at < text.size() && text[at] == ' ') {
            ++at;
        }
        if (at < text.size()) {
            fprintf(out, "%*s", indent, "");
            column = indent;
        }
    }
}

}  // namespace

const char *program_name(const char *argv0) {
    if (argv0 == nullptr) {
        return "";
    }
    // The result points into argv0, so nothing is allocated or freed: "/usr/bin/server" gives
    // "server", and a name without a slash is returned whole.
    const char *slash = strrchr(argv0, '/');
    return slash != nullptr ? slash + 1 : argv0;
}

void usage(const char *progname) {
    fprintf(stderr, "Usage: %s [options]\n", progname);
    fprintf(stderr, "\nWhere \"options\" are:\n");
    fputs(kOptionList, stderr);
}

InformationRequest information_request(int argc, char *argv[]) {
    if (argc <= 0) {
        return InformationRequest::kNone;
    }
    const int saved_opterr = opterr;
    opterr = 0;
    optind = 0;  // glibc: 0 re-initialises the parser completely
    InformationRequest request = InformationRequest::kNone;
    int opt;
    while (request == InformationRequest::kNone &&
           (opt = getopt_long(argc, argv, kShortOptions, long_options(), nullptr)) != -1) {
        if (opt == kOptHelp) {
            request = InformationRequest::kHelp;
        } else if (opt == kOptVersion) {
            request = InformationRequest::kVersion;
        }
    }
    opterr = saved_opterr;
    optind = 0;
    return request;
}

void print_help(const char *progname, FILE *out) {
    fprintf(out, "Usage: %s [options]\n\nOptions:\n", progname);
    for (const OptionRow &row : kOptionTable) {
        std::string flags = "  " + option_name(row);
        if (row.value[0] != '\0') {
            flags += std::string(" ") + row.value;
        }
        std::string text = row.meaning;
        if (row.kind == ValueKind::kNumber || row.range_text != nullptr) {
            text = range_of(row) + ": " + text;
        }
        if (row.default_text != nullptr) {
            text += " [default: " + row.default_text() + "]";
        }
        if (flags.size() + 1 > static_cast<std::size_t>(kHelpNameWidth)) {
            fprintf(out, "%s\n%*s", flags.c_str(), kHelpNameWidth, "");
        } else {
            fprintf(out, "%-*s", kHelpNameWidth, flags.c_str());
        }
        print_wrapped(out, text, kHelpNameWidth, kHelpNameWidth);
    }
}

void print_version(const char *progname, FILE *out) { fprintf(out, "%s %s\n", progname, kPathechoVersion); }

int parse_options(const char *progname, int argc, char *argv[]) {
    reset_settings();
    reset_key_settings();
    reset_stamp_settings();
    reset_worker_settings();
    reset_io_engine_setting();
    if (argc <= 0) {
        return 1;
    }
    ParseState state;
    optind = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, kShortOptions, long_options(), nullptr)) != -1) {
        const OptionRow *row = row_of(opt);
        if (row == nullptr) {
            return 1;  // an unknown option or a missing value (getopt has said which)
        }
        long number = 0;
        if (row->kind == ValueKind::kNumber &&
            (!parse_number(optarg, row->min, row->max, &number) || !number_fits(opt, number))) {
            refuse_value(*row, optarg, range_of(*row));
            return 1;
        }
        if (!take_option(row, opt, optarg, number, &state)) {
            return 1;
        }
    }
    if (!no_stray_words(argc, argv) || !limits_fit(state)) {
        return 1;
    }
    return stamp_options_agree(progname, state) ? 0 : 1;
}
