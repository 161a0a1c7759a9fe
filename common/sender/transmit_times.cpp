#include "common/sender/transmit_times.h"

#include <algorithm>

#include "common/timestamp.h"
#include "common/tx_timestamps.h"

namespace {

// Error-queue entries taken at a time.
constexpr int kTimesPerRead = 64;

}  // namespace

bool TransmitTimes::start(int socket) {
    sent_.clear();
    first_id_ = 0;
    started_ = request_tx_timestamps(socket, true, true);
    return started_;
}

void TransmitTimes::sent(uint32_t sequence, const TWAMPTimestamp &t1) {
    if (!started_) {
        return;
    }
    if (sent_.size() == capacity_) {
        sent_.pop_front();
        ++first_id_;
    }
    sent_.push_back({sequence, t1, std::nullopt});
}

int TransmitTimes::take(int socket, std::span<IcmpError> errors) {
    TxTimestamp times[kTimesPerRead];
    int stored = 0;
    ErrorQueueCounts got;
    // Bounded: a round takes at most what the spans hold; one that leaves
    // room for times found the queue empty (or only errors beyond `errors`,
    // taken and dropped, more of which wake the next readiness).
    do {
        got = read_error_queue(socket, times, errors.subspan(static_cast<std::size_t>(stored)));
        stored += got.errors;
        for (int i = 0; i < got.times && started_; ++i) {
            const uint32_t position = times[i].id - first_id_;
            if (position >= sent_.size()) {
                continue;
            }
            Send &send = sent_[position];
            // The kernel's time of a send comes after the clock read that went into it.
            if (ntp_units(times[i].time) >= ntp_units(send.t1)) {
                send.kernel = times[i].time;
            }
        }
    } while (got.times == kTimesPerRead);
    return stored;
}

std::optional<TWAMPTimestamp> TransmitTimes::kernel_time(uint32_t sequence, const TWAMPTimestamp &t1) const {
    const auto p = std::lower_bound(sent_.begin(), sent_.end(), sequence,
                                    [](const Send &send, uint32_t wanted) { return send.sequence < wanted; });
    if (p != sent_.end() && p->sequence == sequence && ntp_units(p->t1) == ntp_units(t1)) {
        return p->kernel;
    }
    return std::nullopt;
}
