// Any datagrams at a test session's socket, with any length, content, TTL and
// TOS, from the control peer or another host: the real reflector answers or
// drops each one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/metrics.h"
#include "common/socket_options.h"
#include "common/unique_fd.h"
#include "fuzz/fuzz_input.h"
#include "server/client_table.h"
#include "server/event_loop.h"
#include "server/reflector.h"
#include "server/server_state.h"
#include "server/settings.h"

namespace {

constexpr std::size_t kLongestDatagram = 1600;  // longer than a test packet

// Binds to port 0, so the kernel picks a free port and getsockname reads it back. On failure the
// result is an invalid descriptor and the caller's port stays as it was.
unique_fd udp_socket(const char *address, uint16_t *port) {
    unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address, &sa.sin_addr);
    socklen_t length = sizeof sa;
    if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&sa), &length) != 0) {
        return unique_fd();
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

// The sockets live for the whole fuzzing run; every input starts a fresh session.
struct Fixture {
    // The two sending sockets differ in their loopback address, which is what makes one the
    // control peer and the other a foreign host. Their own ports are not needed later, so both go
    // to the same field.
    Fixture() {
        session = udp_socket("127.0.0.1", &session_port);
        answers = udp_socket("127.0.0.1", &answers_port);
        from_peer = udp_socket("127.0.0.1", &unused_port);
        from_other = udp_socket("127.0.0.2", &unused_port);
        set_socket_ttl(session.get(), 255);
        request_ttl_tos(session.get());
        request_receive_time(session.get());
    }
    unique_fd session;
    unique_fd answers;  // the sender's test port, where reflections go
    unique_fd from_peer;
    unique_fd from_other;
    uint16_t session_port = 0;
    uint16_t answers_port = 0;
    uint16_t unused_port = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static Fixture fixture;
    if (!fixture.session.valid() || !fixture.answers.valid() || !fixture.from_other.valid()) {
        return 0;
    }
    FuzzInput input(data, size);
    // Settings outlast a call, so they are put back first; otherwise an input's outcome could
    // depend on the one before it.
    reset_settings();
    set_verbose_output((input.byte() & 1) != 0);

    auto state = std::make_unique<ServerState>();
    Slot &client = state->clients[0];
    client.status = kTesting;
    client.peer = ipv4_address(INADDR_LOOPBACK, 0);
    client.mode = static_cast<int>(input.u16() & 0x1FF);
    client.sess_no = 1;
    TestSession &session = client.sessions[0];
    // The session gets a duplicate, so closing its descriptor leaves the fixture's open for the
    // next input. Both refer to the same socket, so the options set in the fixture and the bound
    // port still apply.
    session.socket.reset(dup(fixture.session.get()));  // the fixture's socket
    session.req.SenderPort = htons(fixture.answers_port);
    session.req.ReceiverPort = htons(fixture.session_port);
    // The octet becomes the top eight bits of the descriptor, in network order: 0x2E gives
    // 0x2E000000.
    session.req.TypePDescriptor = htonl(static_cast<uint32_t>(input.byte()) << 24);

    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(fixture.session_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each turn consumes at least the flags octet, so the loop ends even when a send fails.
    while (!input.empty()) {
        const uint8_t flags = input.byte();
        const int from = flags & 1 ? fixture.from_other.get() : fixture.from_peer.get();
        const int tos = input.byte();
        const int ttl = 1 + input.byte();
        // The sending sockets are reused across datagrams and inputs, so TOS and TTL are set again
        // each time rather than left over from an earlier datagram.
        setsockopt(from, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
        setsockopt(from, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
        // The modulus allows 0 to 1600 octets, so empty datagrams occur too: a length field of
        // 1601 wraps to 0. Near the end of the input the datagram is simply shorter.
        const std::vector<uint8_t> datagram = input.take(input.u16() % (kLongestDatagram + 1));
        // After a failed send nothing new is queued for the reflector to read, so its step is
        // skipped.
        if (sendto(from, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
            continue;
        }
        receive_test_message(&client, 0, 1);
        uint8_t sink[kLongestDatagram];
        // Empties the answer socket after each datagram, so that reflections neither fill its
        // buffer nor carry over into the next input.
        while (recv(fixture.answers.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        // Forward-loss counts never wrap: the lost are among the counted.
        const ReflectorCounters &counters = session.reflector.counters;
        if (counters.fw_lst_msg > counters.fw_msg) {
            __builtin_trap();
        }
    }
    return 0;
}
