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
    const std::string sessions = std::to_string(1 + input.byte() % 4);
    ArgumentVector args({"client", "-s", "127.0.0.1", "-n", sessions, "-o", "4660"});
    if (parse_options(args.argc(), args.argv()) != 0) {
        return 0;
    }
    StreamPair pair;
    if (!make_stream_pair(&pair)) {
        return 0;
    }
    // Mode 1 with any feature bits: a greeting offering every mode and a
    // ServerStart that accepts, then the octets under test.
    const uint32_t authmode = kModeUnauthenticated | (input.u16() & 0x1F0);
    ServerGreeting greeting = {};
    greeting.Modes = htonl(0x1FF);
    greeting.Count = htonl(1024);
    const ServerStart start = {};
    const auto *g = reinterpret_cast<const uint8_t *>(&greeting);
    const auto *s = reinterpret_cast<const uint8_t *>(&start);
    std::vector<uint8_t> octets(g, g + sizeof greeting);
    octets.insert(octets.end(), s, s + sizeof start);
    const std::vector<uint8_t> rest = input.rest();
    octets.insert(octets.end(), rest.begin(), rest.end());
    write_all(pair.ours.get(), octets);
    shutdown(pair.ours.get(), SHUT_WR);
    ControlConnection conn;
    conn.control_timeout_sec = 1;
    adopt_control(std::move(pair.theirs), ipv4_address(INADDR_LOOPBACK, 862),
                  client_control_request(authmode, nullptr, kDefaultMaxCount), &conn);
    ClientFailure failure;
    if (!control_handshake(&conn, &failure)) {
        return 0;
    }
    conn.host = ipv4_address(INADDR_LOOPBACK, 40000);
    std::vector<twamp_test_info> accepted;
    request_sessions(&conn, settings(), &accepted, &failure);
    return 0;
}
