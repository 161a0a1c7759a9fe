/*
 * Paces test packets and settles the fate of each one without doing any I/O: the caller supplies
 * the times and reports sends and arrivals. Each send or failed send appends an entry to pending_,
 * which a matching reflection, an expired deadline or the failure itself decides. next_outcome()
 * then releases decided entries strictly in sender order, leaving their fates in a bounded history
 * so that later arrivals can still be classified.
 */
#include "common/measure/paced_engine.h"

#include <algorithm>

#include "common/measure/plausibility.h"

PacedEngine::PacedEngine(const Settings &settings, TimePoint start) : settings_(settings), due_(start) {}

std::optional<PacedEngine::TimePoint> PacedEngine::next_send() const {
    if (settings_.count != 0 && sent_total_ >= settings_.count) {
        return std::nullopt;
    }
    if (settings_.pacing == Pacing::kStopAndWait && in_flight() != 0) {
        return std::nullopt;
    }
    return due_;
}

void PacedEngine::schedule_after(TimePoint at) {
    if (settings_.pacing == Pacing::kStopAndWait) {
        return;  // set when the packet is decided
    }
    // With a 100 ms interval and a packet due at 1000, sending at 1030 keeps the grid and makes
    // the next due at 1100, while sending at 1250 restarts it at 1350.
    if (at - due_ >= settings_.interval) {
        due_ = at + settings_.interval;  // a whole slot missed: no catching up in a burst
    } else {
        due_ += settings_.interval;
    }
}

void PacedEngine::sent(TimePoint at, const SentPacket &packet) {
    Pending entry;
    entry.outcome.sequence = next_sequence();
    entry.outcome.sent_at = at;
    entry.outcome.sent = packet;
    entry.deadline = at + settings_.timeout;
    pending_.push_back(entry);
    ++sent_total_;
    ++in_flight_;
    schedule_after(at);
}

void PacedEngine::send_failed(TimePoint at) {
    Pending entry;
    entry.outcome.sequence = next_sequence();
    entry.outcome.sent_at = at;
    entry.deadline = at;
    pending_.push_back(entry);
    ++sent_total_;
    // Counted as in flight only so that the decrement in decide() balances.
    ++in_flight_;
    decide(&pending_.back(), PacketFate::kSendFailed, at);
    schedule_after(at);
}

void PacedEngine::decide(Pending *entry, PacketFate fate, TimePoint at) {
    entry->decided = true;
    --in_flight_;
    entry->outcome.fate = fate;
    if (settings_.pacing == Pacing::kStopAndWait) {
        // With a 100 ms interval and a send at 0, a reflection at 30 makes the next packet due at
        // 100, and one at 150 makes it due at once. A loss or failed send adds no further wait.
        due_ = fate == PacketFate::kReflected ? std::max(at, entry->outcome.sent_at + settings_.interval) : at;
    }
}

void PacedEngine::advance_oldest_in_flight() {
    // Released entries have left pending_, so the cursor must be moved past them before it is used
    // as an index.
    oldest_in_flight_ = std::max(oldest_in_flight_, released_total_);
    while (oldest_in_flight_ < sent_total_ && pending_at(oldest_in_flight_).decided) {
        ++oldest_in_flight_;
    }
}

void PacedEngine::expire(TimePoint now) {
    advance_oldest_in_flight();
    // Deadlines grow with the sender number: every packet left after the
    // one before it, and all wait the same time.
    while (oldest_in_flight_ < sent_total_) {
        Pending &entry = pending_at(oldest_in_flight_);
        if (!entry.decided) {
            if (entry.deadline > now) {
                break;
            }
            // Decided as of the deadline rather than now, so a late call does not delay the next
            // stop-and-wait send.
            decide(&entry, PacketFate::kLost, entry.deadline);
        }
        ++oldest_in_flight_;
    }
}

std::optional<PacedEngine::TimePoint> PacedEngine::next_deadline() const {
    for (uint64_t s = std::max(oldest_in_flight_, released_total_); s < sent_total_; ++s) {
        const Pending &entry = pending_at(s);
        if (!entry.decided) {
            return entry.deadline;  // the first in flight has the earliest deadline
        }
    }
    return std::nullopt;
}

std::optional<PacedEngine::TimePoint> PacedEngine::next_wake() const {
    const std::optional<TimePoint> send = next_send();
    const std::optional<TimePoint> deadline = next_deadline();
    if (send && deadline) {
        return std::min(*send, *deadline);
    }
    return send ? send : deadline;
}

Arrival PacedEngine::arrive(uint32_t sender_number, const ReflectionFigures &reflection, TimePoint now) {
    // Expiring first makes a reflection that arrives at or after its deadline late, even if no
    // earlier call noticed the timeout.
    expire(now);
    if (!reflection_plausible(reflection)) {
        return Arrival::kImplausible;
    }
    // How many packets ago `sender_number` was sent: 1 for the latest.
    const uint64_t age = static_cast<uint32_t>(next_sequence() - sender_number);
    // The 32-bit difference survives wrapping: next number 2 and sender number 4294967295 give age
    // 3. Age 0 is a number not yet sent, and an age above the total was never sent.
    if (age == 0 || age > sent_total_) {
        return Arrival::kUnknownSequence;
    }
    const uint64_t sequence = sent_total_ - age;
    PacketFate fate;
    if (sequence >= released_total_) {
        Pending &entry = pending_at(sequence);
        if (!entry.decided) {
            entry.outcome.reflection = reflection;
            decide(&entry, PacketFate::kReflected, now);
            return Arrival::kMatched;
        }
        fate = entry.outcome.fate;
    } else {
        const Released &old = history_[sequence % kHistory];
        // Slots are reused every kHistory releases, so the stored sequence shows whether this one
        // still describes the packet.
        if (old.sequence != sequence) {
            return Arrival::kLate;  // too old to know; it cannot be matched any more
        }
        fate = old.fate;
    }
    switch (fate) {
    case PacketFate::kReflected:
        return Arrival::kDuplicate;
    case PacketFate::kLost:
        return Arrival::kLate;
    case PacketFate::kSendFailed:
        break;
    }
    return Arrival::kUnknownSequence;
}

std::optional<PacketOutcome> PacedEngine::next_outcome() {
    // A decided packet waits behind an undecided one: if 6 is reflected while 5 is in flight,
    // nothing is released until 5 is settled.
    if (pending_.empty() || !pending_.front().decided) {
        return std::nullopt;
    }
    const PacketOutcome outcome = pending_.front().outcome;
    history_[released_total_ % kHistory] = {released_total_, outcome.fate};
    pending_.pop_front();
    ++released_total_;
    return outcome;
}
