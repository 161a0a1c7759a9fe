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
#include "fuzz/fuzz_input.h"

namespace {

sockaddr_storage loopback(uint16_t port) {
    sockaddr_storage sa = {};
    auto &v4 = reinterpret_cast<sockaddr_in &>(sa);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    FuzzInput input(data, size);
    const std::string sessions = std::to_string(1 + input.byte() % 4);
    std::vector<std::string> words = {"client", "-s", "127.0.0.1", "-n", sessions, "-o", "4660"};
    std::vector<char *> argv;
    for (auto &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    if (parse_options(static_cast<int>(words.size()), argv.data()) != 0) {
        return 0;
    }
    ControlConnection conn;
    StreamPair pair;
    if (!make_stream_pair(&pair)) {
        return 0;
    }
    conn.workmode = input.u16() & 0x1FF;
    conn.server = loopback(862);
    conn.host = loopback(40000);
    write_all(pair.ours.get(), input.rest());
    shutdown(pair.ours.get(), SHUT_WR);
    conn.servfd = std::move(pair.theirs);
    std::vector<twamp_test_info> accepted;
    ClientFailure failure;
    request_sessions(conn, &accepted, &failure);
    return 0;
}
