#include "server/options.h"

#include <getopt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "common/metrics.h"
#include "common/twamp.h"
#include "common/version.h"
#include "server/journal.h"
#include "server/key_settings.h"
#include "server/settings.h"
#include "server/stamp_settings.h"
#include "server/io_engine.h"
#include "server/worker_settings.h"
#include "common/security/token.h"

namespace {

constexpr int kMaxArgc = 7;  // the program name and at most six arguments
constexpr int kLowestPortMin = 1024;
constexpr int kHighestPortMin = 64535;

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
    kOptIoEngine,
};

// --stamp-port: the well-known port, or one of the User and Dynamic ports
// (RFC 8762 section 4.1).
constexpr long kLowestStampUserPort = 1024;
constexpr long kHighestPort = 65535;

// Every option, in the order --help lists them. Long-only rows carry their id.
struct OptionRow {
    char letter;            // the short option, 0 for none
    const char *long_name;  // nullptr for none
    int id;                 // getopt's value: the letter or a LongOptionId
    const char *value;      // the value's name in the help, "" for none
    const char *meaning;
    std::string (*default_text)();  // nullptr: no default to show
};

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
std::string default_io_engine() { return "auto"; }

const OptionRow kOptionTable[] = {
    {'a', nullptr, 'a', "authmode", "mode bits offered to clients (0 to 511)", default_authmode},
    {'p', nullptr, 'p', "port_min",
     "test ports drawn from port_min to port_min + 999 when the requested one is taken (1024 to 64535)",
     default_port_min},
    {'o', nullptr, 'o', "servo", "server octets returned in reflect-octets mode; also offers that mode", default_servo},
    {'6', nullptr, '6', "WORD", "use IPv6 (the value is not read)", default_family},
    {0, "ipv6", kOptIpv6, "", "use IPv6, as -6 does", default_family},
    {0, "key-file", kOptKeyFile, "FILE",
     "KEYID PASSPHRASE lines for modes 2, 4 and 8; needed when -a offers one of them; refused when group or "
     "others may read or write it",
     default_key_file},
    {0, "count", kOptCount, "N",
     "PBKDF2 iteration count offered in greetings with a security mode: a power of two, 1024 or more",
     default_count},
    {'v', nullptr, 'v', "", "verbose output", default_verbose},
    {'h', nullptr, 'h', "WORD", "print the usage text to standard error and exit with status 1", nullptr},
    {0, "stamp", kOptStamp, "",
     "also answer STAMP (RFC 8762) and TWAMP-Light test packets on a UDP port; needs --allow", default_stamp},
    {0, "stamp-port", kOptStampPort, "N",
     "UDP port of the STAMP reflector: 862, or 1024 to 65535 outside the test ports (-p to -p + 999)",
     default_stamp_port},
    {0, "allow", kOptAllow, "PREFIX",
     "answer STAMP senders in this IPv4 or IPv6 prefix, e.g. 192.0.2.0/24, 2001:db8::/32, 0.0.0.0/0 for anyone "
     "(repeatable; at least one with --stamp)",
     default_allow},
    {0, "stamp-sessions", kOptStampSessions, "N",
     "stateful STAMP sessions kept at most; a new one evicts the longest idle (1 to 1000000)",
     default_stamp_sessions},
    {0, "stamp-stateless", kOptStampStateless, "",
     "STAMP replies carry the request's sequence number; no sessions are kept", default_stamp_mode},
    {0, "stamp-key-file", kOptStampKeyFile, "FILE",
     "authenticated STAMP (RFC 8762 section 4.4): PREFIX KEY lines, KEY in hexadecimal (32 octets recommended); "
     "a sender's key is that of the first prefix holding it, senders outside every prefix are not answered; "
     "refused when group or others may read or write it",
     default_stamp_key_file},
    {0, "workers", kOptWorkers, "N",
     "threads that reflect test packets, 1 to 256, or auto for one per usable CPU; the STAMP sessions are "
     "divided between them",
     default_workers},
    {0, "io-engine", kOptIoEngine, "ENGINE",
     "how test packets are received and sent: epoll, io_uring, or auto for io_uring where the system allows it "
     "and epoll elsewhere",
     default_io_engine},
    {0, "help", kOptHelp, "", "print this help to standard output and exit", nullptr},
    {0, "version", kOptVersion, "", "print the program's version and exit", nullptr},
};

// getopt_long's table, made from the option table's long names.
const option *long_options() {
    // Room for every row, so that no long option can be left out; the rest
    // stays zero and ends the table.
    static option table[std::size(kOptionTable) + 1] = {};
    std::size_t n = 0;
    for (const OptionRow &row : kOptionTable) {
        if (row.long_name != nullptr) {
            table[n++] = {row.long_name, row.value[0] != '\0' ? required_argument : no_argument, nullptr, row.id};
        }
    }
    return table;
}

// One silent pass over the command line: how many arguments were long
// options, and the first --help / --version among them.
struct LongOptionScan {
    int long_arguments = 0;
    InformationRequest request = InformationRequest::kNone;
};

LongOptionScan scan_long_options(int argc, char *argv[]) {
    LongOptionScan scan;
    const int saved_opterr = opterr;
    opterr = 0;
    optind = 0;  // glibc: 0 re-initialises the parser completely
    int opt;
    while ((opt = getopt_long(argc, argv, kShortOptions, long_options(), nullptr)) != -1) {
        if (opt >= kOptHelp) {
            // A value given as the next argument is counted with its option
            // (getopt_long points optarg at that argument itself).
            const bool separate_value = optarg != nullptr && optind > 0 && optarg == argv[optind - 1];
            scan.long_arguments += separate_value ? 2 : 1;
        }
        if (scan.request == InformationRequest::kNone && opt == kOptHelp) {
            scan.request = InformationRequest::kHelp;
        } else if (scan.request == InformationRequest::kNone && opt == kOptVersion) {
            scan.request = InformationRequest::kVersion;
        }
    }
    opterr = saved_opterr;
    optind = 0;
    return scan;
}

// A whole decimal number from `low` to `high`; false for anything else.
bool parse_number(const char *text, long low, long high, long *value) {
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < low || v > high) {
        return false;
    }
    *value = v;
    return true;
}

// One STAMP option's value into the STAMP settings. False after printing
// why it is refused.
bool take_stamp_option(const char *progname, int opt, const char *value) {
    StampSettings &stamp = stamp_settings_to_parse();
    long number = 0;
    switch (opt) {
    case kOptStamp:
        stamp.enabled = true;
        return true;
    case kOptStampStateless:
        stamp.stateless = true;
        return true;
    case kOptStampKeyFile:
        stamp.key_file = value;
        return true;
    case kOptStampPort:
        if (!parse_number(value, kStampPort, kHighestPort, &number) ||
            (number != kStampPort && number < kLowestStampUserPort)) {
            fprintf(stderr, "%s%s: --stamp-port %s: not 862 or a port from 1024 to 65535\n", error_mark(), progname,
                    value);
            return false;
        }
        stamp.port = static_cast<uint16_t>(number);
        return true;
    case kOptStampSessions:
        if (!parse_number(value, static_cast<long>(kStampSessionsMin), static_cast<long>(kStampSessionsMax),
                          &number)) {
            fprintf(stderr, "%s%s: --stamp-sessions %s: not a number from 1 to 1000000\n", error_mark(), progname,
                    value);
            return false;
        }
        stamp.sessions = static_cast<std::size_t>(number);
        return true;
    case kOptAllow: {
        AllowPrefix prefix;
        if (const char *why = parse_allow_prefix(value, &prefix); why != nullptr) {
            fprintf(stderr, "%s%s: --allow %s: %s\n", error_mark(), progname, value, why);
            return false;
        }
        stamp.allow.add(prefix);
        return true;
    }
    default:
        return false;
    }
}

// The rules between options, once all are read. False after printing why.
bool stamp_options_agree(const char *progname, bool stamp_option_seen) {
    const StampSettings &stamp = stamp_settings();
    if (!stamp.enabled) {
        if (stamp_option_seen) {
            fprintf(stderr,
                    "%s%s: --allow, --stamp-port, --stamp-sessions, --stamp-stateless and --stamp-key-file need "
                    "--stamp\n",
                    error_mark(), progname);
            return false;
        }
        return true;
    }
    if (stamp.allow.empty()) {
        // RFC 4656 section 6.2: an open reflector answers spoofed sources and
        // can be aimed at third parties.
        fprintf(stderr, "%s%s: --stamp needs at least one --allow PREFIX (0.0.0.0/0 answers anyone)\n", error_mark(),
                progname);
        return false;
    }
    if (stamp.port >= port_min() && stamp.port < port_max()) {
        fprintf(stderr, "%s%s: --stamp-port %u lies in the test ports %d to %d\n", error_mark(), progname,
                static_cast<unsigned>(stamp.port), port_min(), port_max() - 1);
        return false;
    }
    return true;
}

}  // namespace

const char *program_name(const char *argv0) {
    if (argv0 == nullptr) {
        return "";
    }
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
    return scan_long_options(argc, argv).request;
}

void print_help(const char *progname, FILE *out) {
    fprintf(out, "Usage: %s [options]\n\nOptions:\n", progname);
    for (const OptionRow &row : kOptionTable) {
        std::string flags = row.letter != 0 ? std::string("-") + row.letter : "--" + std::string(row.long_name);
        if (row.value[0] != '\0') {
            flags += std::string(" ") + row.value;
        }
        fprintf(out, "  %-20s %s", flags.c_str(), row.meaning);
        if (row.default_text != nullptr) {
            fprintf(out, " [default: %s]", row.default_text().c_str());
        }
        fputc('\n', out);
    }
}

void print_version(const char *progname, FILE *out) { fprintf(out, "%s %s\n", progname, kPathechoVersion); }

int parse_options(const char *progname, int argc, char *argv[]) {
    reset_settings();
    reset_key_settings();
    reset_stamp_settings();
    reset_worker_settings();
    reset_io_engine_setting();
    bool stamp_option_seen = false;
    if (argc <= 0 || argc - scan_long_options(argc, argv).long_arguments > kMaxArgc) {
        fprintf(stderr, "%sWrong number of arguments for %s\n", error_mark(), progname);
        return 1;
    }
    optind = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, kShortOptions, long_options(), nullptr)) != -1) {
        switch (opt) {
        case 'a':
            // Only the low 32 bits are kept; a negative value becomes > 511.
            set_authmode(static_cast<uint32_t>(strtol(optarg, nullptr, 10)));
            if (authmode() > kAllModesMask) {
                return 1;
            }
            break;
        case 'p': {
            int value = atoi(optarg);
            if (value < kLowestPortMin || value > kHighestPortMin) {
                value = kDefaultPortMin;
            }
            set_port_min(value);
            break;
        }
        case 'o':
            set_servo(static_cast<uint16_t>(strtol(optarg, nullptr, 10)));
            set_authmode(authmode() | kModeReflectOctets);
            break;
        case '6':
        case kOptIpv6:
            set_socket_family(AF_INET6);
            break;
        case 'v':
            set_verbose_output(true);
            break;
        case kOptKeyFile:
            set_key_file_path(optarg);
            break;
        case kOptCount: {
            char *end = nullptr;
            errno = 0;
            const unsigned long value = strtoul(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || value > UINT32_MAX ||
                !count_valid(static_cast<uint32_t>(value))) {
                fprintf(stderr, "%s%s: --count must be a power of two of at least %u\n", error_mark(), progname,
                        static_cast<unsigned>(kMinCount));
                return 1;
            }
            set_greeting_count(static_cast<uint32_t>(value));
            break;
        }
        case kOptWorkers: {
            int count = 0;
            if (!parse_workers(optarg, &count)) {
                fprintf(stderr, "%s: --workers %s: not a number from 1 to 256 or auto\n", progname, optarg);
                return 1;
            }
            set_workers(count);
            break;
        }
        case kOptIoEngine: {
            IoEngine engine = IoEngine::kAuto;
            if (!parse_io_engine(optarg, &engine)) {
                fprintf(stderr, "%s: --io-engine %s: not auto, epoll or io_uring\n", progname, optarg);
                return 1;
            }
            set_io_engine(engine);
            break;
        }
        case kOptHelp:
        case kOptVersion:
            break;  // answered by main before the options are parsed
        case kOptStampPort:
        case kOptAllow:
        case kOptStampSessions:
        case kOptStampStateless:
        case kOptStampKeyFile:
            stamp_option_seen = true;
            [[fallthrough]];
        case kOptStamp:
            if (!take_stamp_option(progname, opt, optarg)) {
                return 1;
            }
            break;
        default:  // -h, an unknown option or a missing value (getopt has said which)
            return 1;
        }
    }
    return stamp_options_agree(progname, stamp_option_seen) ? 0 : 1;
}
