// The client program: measures a path against a TWAMP server.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "client/client_security.h"
#include "client/run.h"
#include "client/options.h"
#include "client/settings.h"
#include "client/stop_signal.h"
#include "client/text_stream.h"
#include "common/version.h"

int main(int argc, char **argv) {
    // Each result line reaches standard output when printed, so that it keeps
    // its place among the unbuffered diagnostics when both go to one file.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    const char *progname = argv[0];
    srand(static_cast<unsigned>(time(nullptr)));
    if (const char *slash = strrchr(progname, '/')) {
        progname = slash + 1;
    }
    switch (early_request(argc, argv)) {
    case EarlyRequest::kHelp:
        print_help(stdout, progname);
        return 0;
    case EarlyRequest::kVersion:
        printf("%s %s\n", progname, kPathechoVersion);
        return 0;
    case EarlyRequest::kNone:
        break;
    }
    if (getuid() == 0) {
        fprintf(stderr, "%s should not be run as root\n", progname);
        return 1;
    }
    if (parse_options(argc, argv) != 0) {
        usage(progname);
        return 1;
    }
    KeyTable keys;
    const KeyEntry *key = nullptr;
    HmacSha256 stamp_key;
    if (!load_client_key(progname, settings(), &keys, &key) ||
        !load_stamp_sender_key(progname, settings().stamp_key_file, &stamp_key)) {
        return 1;
    }
    set_text_to_stderr(settings().json);
    install_stop_handlers();
    const int status = run_client(progname, settings(), key, stamp_key.ready() ? &stamp_key : nullptr);
    keys.clear();  // wipes the passphrases before exit
    return status;
}
