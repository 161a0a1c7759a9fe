#include "server/options.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/metrics.h"
#include "common/twamp.h"
#include "server/settings.h"

namespace {

constexpr int kMaxArgc = 7;  // the program name and at most six arguments
constexpr int kLowestPortMin = 1024;
constexpr int kHighestPortMin = 64535;

constexpr const char kOptionList[] =
    "\t-a authmode\t\tDefault is Unauthenticated\n"
    "\t-p port_min\t\tPort range for Test receivers based on port_min (>1063)\n"
    "\t-o servo     \t2 Octets to be reflected by Sender in Reflected Mode (<65536)\n"
    "\t-6              Use IPv6 if this option is defined. Otherwise, Ipv4 will be used.\n"
    "\t-v              Enable verbose output.\n"
    "\t-h         \t\tPrints this help message and exits\n";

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

int parse_options(const char *progname, int argc, char *argv[]) {
    reset_settings();
    if (argc <= 0 || argc > kMaxArgc) {
        fprintf(stderr, "Wrong number of arguments for %s\n", progname);
        return 1;
    }
    optind = 0;  // glibc: 0 re-initialises the parser completely
    int opt;
    while ((opt = getopt(argc, argv, "a:p:o:h:6:v")) != -1) {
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
            set_socket_family(AF_INET6);
            break;
        case 'v':
            verbose = 1;
            break;
        default:  // -h, an unknown letter or a missing value (getopt has said which)
            return 1;
        }
    }
    return 0;
}
