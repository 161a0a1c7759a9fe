// Any octets a server answers RequestSessions with: AcceptSessions of any
// content, cut short, or missing, for up to four sessions in any mode.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/control.h"
#include "client/options.h"
#include "client/sessions.h"
#include "client/settings.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    FuzzInput input(data, size);
    // Gives 1 to 4 sessions: octet 7 makes 1 + 3 = 4.
    const std::string sessions = std::to_string(1 + input.byte() % 4);
    ArgumentVector args({"client", "-s", "127.0.0.1", "-n", sessions, "-o", "4660"});
    if (parse_options(args.argc(), args.argv()) != 0) {
        return 0;
    }
    ControlConnection conn;
    StreamPair pair;
    if (!make_stream_pair(&pair)) {
        return 0;
    }
    // The mask keeps the nine defined mode bits, in any combination. The mode is drawn before the
    // remaining input becomes the server's answers.
    conn.workmode = input.u16() & 0x1FF;
    conn.server = ipv4_address(INADDR_LOOPBACK, 862);
    conn.host = ipv4_address(INADDR_LOOPBACK, 40000);
    write_all(pair.ours.get(), input.rest());
    // Ends only the server's sending side: the client meets end of stream instead of waiting for
    // more, and can still write its requests.
    shutdown(pair.ours.get(), SHUT_WR);
    conn.servfd = std::move(pair.theirs);
    std::vector<twamp_test_info> accepted;
    ClientFailure failure;
    // The result is ignored, since a refusal is a valid outcome for arbitrary answers.
    request_sessions(conn, settings(), &accepted, &failure);
    return 0;
}
