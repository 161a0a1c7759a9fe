// The client program: measures a path against a TWAMP server.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "client/failure.h"
#include "client/lookup.h"
#include "client/measurement.h"
#include "client/options.h"
#include "client/settings.h"

int main(int argc, char **argv) {
    // Each result line reaches standard output when printed, so that it keeps
    // its place among the unbuffered diagnostics when both go to one file.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    const char *progname = argv[0];
    srand(static_cast<unsigned>(time(nullptr)));
    if (const char *slash = strrchr(progname, '/')) {
        progname = slash + 1;
    }
    if (getuid() == 0) {
        fprintf(stderr, "%s should not be run as root\n", progname);
        return 1;
    }
    if (parse_options(argc, argv) != 0) {
        usage(progname);
        return 1;
    }
    sockaddr_storage server;
    if (!lookup_server(settings().server_name, settings().socket_family, &server)) {
        perror("Error, no such host");
        return 1;
    }
    ClientFailure failure;
    if (!run_measurement(server, &failure)) {
        print_failure(failure);
        return 1;
    }
    return 0;
}
