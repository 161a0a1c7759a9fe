#include "client/stamp_session_tlvs.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>

#include "client/settings.h"
#include "client/stamp_extensions.h"
#include "common/stamp.h"
#include "common/tx_timestamps.h"

namespace {

// The sends kept: more than a paced session can have in flight (the longest
// --timeout over the shortest -i), so that a packet's send is still known
// when its outcome is reported.
constexpr std::size_t kSentKept = 65536;
// Error-queue entries taken at a time.
constexpr int kTimesPerRead = 64;

struct KeptSend {
    // The caller's packet number. Replies are looked up by index, while kernel times arrive by id,
    // so both are kept.
    uint32_t index = 0;
    TWAMPTimestamp t1 = {};
    bool kernel = false;
    TWAMPTimestamp kernel_time = {};
};

struct SessionState {
    int socket = -1;
    bool tx_times = false;
    // The sends from OPT_ID number first_id on, in order (so by index too).
    uint32_t first_id = 0;
    std::deque<KeptSend> sent;
};

SessionState g_session;

// Joins seconds and fraction into one host-order 32.32 number, so that times can be compared as
// integers: 1.5 seconds gives 0x180000000.
uint64_t ntp_units(const TWAMPTimestamp &t) {
    return static_cast<uint64_t>(ntohl(t.integer)) << 32 | ntohl(t.fractional);
}

}  // namespace

void stamp_take_send_times() {
    if (!g_session.tx_times) {
        return;
    }
    TxTimestamp times[kTimesPerRead];
    const int got = read_tx_timestamps(g_session.socket, times, kTimesPerRead);
    for (int i = 0; i < got; ++i) {
        const uint32_t position = times[i].id - g_session.first_id;
        if (position >= g_session.sent.size()) {
            continue;
        }
        KeptSend &p = g_session.sent[position];
        // The kernel's time of a send comes after the clock read that went into it.
        if (ntp_units(times[i].time) >= ntp_units(p.t1)) {
            p.kernel = true;
            p.kernel_time = times[i].time;
        }
    }
}

void stamp_session_start(int socket) {
    g_session = SessionState{};
    g_session.socket = socket;
    g_session.tx_times = request_tx_timestamps(socket, true);
}

void stamp_packet_sent(uint32_t index, TWAMPTimestamp t1) {
    if (g_session.sent.size() == kSentKept) {
        g_session.sent.pop_front();
        ++g_session.first_id;
    }
    g_session.sent.push_back({index, t1, false, {}});
}

std::optional<TWAMPTimestamp> stamp_kernel_send_time(uint32_t index) {
    stamp_take_send_times();
    const auto p = std::lower_bound(g_session.sent.begin(), g_session.sent.end(), index,
                                    [](const KeptSend &sent, uint32_t wanted) { return sent.index < wanted; });
    if (p != g_session.sent.end() && p->index == index && p->kernel) {
        return p->kernel_time;
    }
    return std::nullopt;
}

StampPacketFigures stamp_reply_figures(uint32_t index, const uint8_t *reply, std::size_t length) {
    const StampExtensionSettings &ext = settings().stamp_ext;
    StampPacketFigures figures;
    figures.kernel_send_time = stamp_kernel_send_time(index).has_value();
    uint16_t ssid;
    std::memcpy(&ssid, reply + offsetof(StampReflectorPacket, ssid), sizeof ssid);
    figures.ssid_differs = ext.ssid != 0 && ntohs(ssid) != ext.ssid;
    figures.tlvs = read_stamp_reply_tlvs(reply, length, kStampBaseLength, stamp_sender_key());
    return figures;
}
