// Floods of random datagrams at both test ports of a running measurement.
// From other addresses they change nothing at all; from the control peer's
// address on other ports the reflector answers them, the client discards the
// answers, and its figures stay exact.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"
#include "tests/harness/text.h"

using namespace std::chrono_literals;

namespace {

constexpr int kServerTestPort = 20000;
constexpr int kFloodDatagrams = 4000;

// The client's test port: the UDP port it bound in its range.
int client_test_port() {
    for (int port : harness::udp_ports()) {
        if (port >= 30000 && port < 31000) {
            return port;
        }
    }
    return -1;
}

// Sends random datagrams (any length up to 1472, any content) from `source`
// to both ports on 127.0.0.1 until told to stop or the count is reached, at a
// rate both programs can drain between their packets (each paces at 20 ms).
void flood(const char *source, std::vector<int> ports, const std::atomic<bool> *stop, int *sent) {
    unique_fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
        return;
    }
    std::mt19937 random(12345);
    std::vector<unsigned char> datagram(1472);
    for (int i = 0; i < kFloodDatagrams && !stop->load(); ++i) {
        const std::size_t length = random() % (datagram.size() + 1);
        std::generate(datagram.begin(), datagram.begin() + static_cast<long>(length),
                      [&] { return static_cast<unsigned char>(random()); });
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(ports[static_cast<std::size_t>(i) % ports.size()]));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (sendto(fd.get(), datagram.data(), length, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) >= 0) {
            ++*sent;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

struct FloodedRun {
    harness::Finished client;
    std::string server_err;
    int sent = 0;
};

FloodedRun measure_under_flood(const char *flood_source) {
    FloodedRun result;
    std::string error;
    EXPECT_TRUE(harness::enter_private_network(&error)) << error;
    harness::ProgramRun server;
    EXPECT_TRUE(server.start(SERVER_BINARY, {"-v"}, {}, &error)) << error;
    EXPECT_TRUE(harness::wait_until([] { return harness::tcp_listening(862); }, 10s)) << server.err();

    harness::ProgramRun client;
    EXPECT_TRUE(client.start(CLIENT_BINARY, {"-s", "127.0.0.1", "-m", "60", "-i", "20", "-P", "20000"}, {}, &error))
        << error;
    int client_port = -1;
    EXPECT_TRUE(harness::wait_until(
        [&] {
            client_port = client_test_port();
            const auto ports = harness::udp_ports();
            return client_port > 0 && std::find(ports.begin(), ports.end(), kServerTestPort) != ports.end();
        },
        10s));
    // The flood starts with the measurement: before it, neither program reads
    // its test socket, and a full socket buffer would drop real packets (a
    // loss that is the path's, not the programs').
    EXPECT_TRUE(server.wait_for_err("127.0.0.1\t,", 10s)) << server.err();

    std::atomic<bool> stop{false};
    std::thread flooder(flood, flood_source, std::vector<int>{kServerTestPort, client_port}, &stop, &result.sent);
    int status = -1;
    const bool ended = client.wait_exit(60s, &status);
    stop = true;
    flooder.join();
    EXPECT_TRUE(ended) << "the client did not finish under the flood";
    result.client.exited = ended;
    result.client.status = status;
    result.client.out = client.out();
    result.client.err = client.err();
    server.wait_for_err("Session: 0, FW Lost packets:", 10s);
    result.server_err = server.err();
    EXPECT_TRUE(server.running());
    return result;
}

TEST(HostileTraffic, FloodFromAnotherAddressChangesNothing) {
    const FloodedRun run = measure_under_flood("127.0.0.2");
    EXPECT_GT(run.sent, 100);
    EXPECT_EQ(run.client.status, 0) << run.client.err;
    // The flood's datagrams are named as discarded after the loss line.
    EXPECT_TRUE(std::regex_search(harness::without_summaries(run.client.out),
                                  std::regex("RT Lost packets: 0/60,  RT Loss Ratio: 0\\.00%\n"
                                             "Discarded: \\d+ datagrams? from the wrong source[^\n]*\n$")))
        << run.client.out;
    // One metric line per reflection: the sixty packets of the client, no more.
    EXPECT_EQ(harness::count_of(run.server_err, "127.0.0.1\t,"), 60) << run.server_err;
    EXPECT_NE(run.server_err.find("Session: 0, FW Lost packets: 0/60, FW Loss Ratio: 0.00%\n"), std::string::npos)
        << run.server_err;
}

TEST(HostileTraffic, FloodFromTheControlPeerIsAnsweredAndDiscarded) {
    const FloodedRun run = measure_under_flood("127.0.0.1");
    EXPECT_GT(run.sent, 100);
    EXPECT_EQ(run.client.status, 0) << run.client.err;
    // The answers to the flood reach the client's test port and are not taken
    // for reflections of its packets: no loss, no forward or backward line.
    EXPECT_TRUE(std::regex_search(harness::without_summaries(run.client.out),
                                  std::regex("RT Lost packets: 0/60,  RT Loss Ratio: 0\\.00%\n(Discarded: [^\n]*\n)+$")))
        << run.client.out;
    EXPECT_EQ(run.client.out.find("FW Lost"), std::string::npos) << run.client.out;
    // The reflector answered more than the client's sixty packets.
    EXPECT_GT(harness::count_of(run.server_err, "127.0.0.1\t,"), 60);
}

}  // namespace
