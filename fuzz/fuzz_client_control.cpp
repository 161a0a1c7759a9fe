// Any octets a server sends on the control connection before the sessions:
// the ServerGreeting and the ServerStart, split or short, with any mode.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "client/control.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    FuzzInput input(data, size);
    const uint32_t authmode = input.u16() & 0x1FF;
    StreamPair pair;
    if (!make_stream_pair(&pair)) {
        return 0;
    }
    write_all(pair.ours.get(), input.rest());
    shutdown(pair.ours.get(), SHUT_WR);  // the server's side ends after its octets
    ControlConnection conn;
    conn.control_timeout_sec = 1;
    adopt_control(std::move(pair.theirs), ipv4_address(INADDR_LOOPBACK, 862),
                  client_control_request(authmode, nullptr, kDefaultMaxCount), &conn);
    ClientFailure failure;
    control_handshake(&conn, &failure);
    return 0;
}
