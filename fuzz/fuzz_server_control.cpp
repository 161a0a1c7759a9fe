// Any byte stream from a control peer, delivered in arbitrary pieces, to a
// connection that starts in any state, with the clock moving between pieces:
// the real passes of the select loop serve it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "server/client_table.h"
#include "server/event_loop.h"
#include "server/options.h"
#include "server/server_state.h"
#include "server/slot.h"

namespace {

constexpr int kMaxPieces = 64;

// Reads and drops what the server answered, so its sends never find the
// peer's buffer full unless the input wants that.
void drain(int fd) {
    uint8_t sink[4096];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    FuzzInput input(data, size);
    const uint8_t setup = input.byte();
    // Settings: the offered modes, reflect-octets, verbose traces.
    std::vector<std::string> words = {"server", "-a", std::to_string(input.u16() & 0x1FF)};
    if (setup & 0x04) {
        words.insert(words.end(), {"-o", "513"});
    }
    if (setup & 0x08) {
        words.push_back("-v");
    }
    ArgumentVector args(std::move(words));
    if (parse_options("server", args.argc(), args.argv()) != 0) {
        return 0;
    }

    auto state = std::make_unique<ServerState>();
    SteadyUsec now = 86400ull * 1000000u;  // steady; the wall clock is the real one
    state->clock.steady = [&now] { return now; };
    StreamPair pair;
    if (!make_stream_pair(&pair)) {
        return 0;
    }
    const ClientStatus status = static_cast<ClientStatus>(kConnected + setup % 3);
    place_connection(*state, 0, std::move(pair.theirs), ipv4_address(INADDR_LOOPBACK, 40000), status);
    Slot &client = state->clients[0];
    if (status != kConnected) {
        client.mode = static_cast<int>(input.u16() & 0x1FF);
    }

    for (int piece = 0; piece < kMaxPieces && !input.empty(); ++piece) {
        const uint8_t control = input.byte();
        write_all(pair.ours.get(), input.take(control & 0x7F));
        if (control & 0x80) {
            now += input.byte() * 8ull * 1000000u;  // up to about half an hour per piece
        }
        run_pass(*state, 0);
        if ((setup & 0x10) == 0) {
            drain(pair.ours.get());
        }
        if (client.status == kOffline) {
            break;
        }
    }
    for (Slot &slot : state->clients) {
        if (slot.status != kOffline) {
            cleanup_client(*state, &slot);
        }
    }
    return 0;
}
