#include "client/options.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "client/settings.h"
#include "common/metrics.h"

namespace {

// Every letter but v takes an argument, -6 and -h included.
constexpr char kOptionString[] = "s:a:p:P:n:m:l:t:d:i:o:h:6:v";

constexpr uint64_t kMaxIntervalMsec = 10000;
constexpr uint16_t kMinPayload = 41;  // a reflection always carries sender_ttl at offset 40
constexpr uint16_t kMaxPayload = kMaxTestPacket;

long number(const char *text) { return strtol(text, nullptr, 10); }

bool valid_port(long value) { return value >= 1024 && value <= 65535; }

}  // namespace

void usage(const char *progname) {
    fprintf(stderr, "Usage: %s [options]\n", progname);
    fprintf(stderr, "\nWhere \"options\" are:\n");
    fprintf(stderr,
            "   -s  server      The TWAMP server IP [Mandatory]\n"
            "   -a  authmode    Default Unauthenticated\n"
            "   -p  port_sender The miminum Test port sender (>1023)\n"
            "   -P  port_recv   The minimum Test port receiver (>1023)\n"
            "   -n  test_sess   The number of Test sessions\n"
            "   -m  no_test_msg The number of Test packets per Test session\n"
            "   -l  payload_len The length of Test packets in bytes (>40 <1473)\n"
            "   -t  snd_tos     The TOS value for Test packets (<256)\n"
            "   -d  snd_tos     The DSCP value for Test packets (<64)\n"
            "   -o  otbr        2 Octets to be reflected value in Reflected Mode (<65536)\n"
            "   -i  interval    The interval between Test packets [ms] (<10000)\n"
            "   -6              Use IPv6 if this option is defined. Otherwise, Ipv4 will be used.\n"
            "   -v              Verbose mode to give diagnostic info on protocol steps.\n"
            "   -h              Prints this help message and exits\n");
}

int parse_options(int argc, char **argv) {
    reset_settings();
    ClientSettings &s = settings_for_parsing();
    if (argc <= 1) {
        return 1;
    }
    optind = 0;  // glibc: 0 restarts the scan from scratch, so the parser can run again
    int opt;
    while ((opt = getopt(argc, argv, kOptionString)) != -1) {
        switch (opt) {
        case 's':
            s.server_name = optarg;
            break;
        case 'a':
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
            s.port_recv = number(optarg);
            if (!valid_port(s.port_recv)) {
                return 1;
            }
            break;
        case 'n': {
            errno = 0;
            const long value = number(optarg);
            // Values that do not fit the 16-bit count are refused like the others.
            if (errno == ERANGE || value > 65535 || value <= 0) {
                perror("strtol");
                return 1;
            }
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
            s.test_sessions_msg = static_cast<uint32_t>(value);
            break;
        }
        case 'l':
            s.payload_len = static_cast<uint16_t>(number(optarg));
            if (s.payload_len < kMinPayload || s.payload_len > kMaxPayload) {
                return 1;
            }
            break;
        case 't':
            s.snd_tos = static_cast<uint8_t>(number(optarg));
            // ECN 11 (congestion experienced) is not for a sender to set: make it 10.
            if (s.snd_tos & 0x2) {
                s.snd_tos = static_cast<uint8_t>(s.snd_tos & ~0x1);
            }
            break;
        case 'd':
            s.dscp_snd = static_cast<uint8_t>(number(optarg));
            if (s.dscp_snd > 63) {
                return 1;
            }
            s.snd_tos = static_cast<uint8_t>(s.dscp_snd << 2);
            break;
        case 'i':
            s.interv_msg = static_cast<uint64_t>(number(optarg));
            if (s.interv_msg > kMaxIntervalMsec) {
                return 1;
            }
            break;
        case 'o':
            s.otbr = static_cast<uint16_t>(number(optarg));
            s.authmode |= kModeReflectOctets;
            break;
        case '6':
            s.socket_family = AF_INET6;
            break;
        case 'v':
            verbose = 1;
            break;
        default:  // -h, an unknown letter, a missing argument
            return 1;
        }
    }
    // Without a server name there is nothing to look up: help text and status 1.
    return s.server_name == nullptr ? 1 : 0;
}
