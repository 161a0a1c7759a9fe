// Whether a STAMP session's loss can be split by direction. The split needs
// a stateful reflector (RFC 8762 section 4): its own numbers reveal which
// packets it saw. A stateless one copies the sender's numbers, and then a
// lost request and a lost reply look the same.
#pragma once

#include <cstdint>

// What a sender knows of a STAMP reflector's Sequence Numbers: nothing yet
// (learned from its replies), its own per-session count (stateful), or a
// copy of the sender's (stateless).
enum class ReflectorNumbering { kLearned, kStateful, kStateless };

class StampDirectionSplit {
public:
    // One matched reply: the sender's and the reflector's sequence numbers.
    void add_reply(uint32_t sender_seq, uint32_t reflector_seq);

    // True when the FW/SW counts of the session may be reported: always when
    // nothing was lost (both are 0); otherwise unless every matched reply
    // carried the sender's own number or the reflector's number ever failed
    // to move forward (a reflector that restarted or evicted the session).
    // A stateful reflector whose losses all happened on the way back looks
    // stateless; the split is then unknown to the sender too.
    bool known(uint32_t lost_msg) const;
    // The reflector's number failed to move forward between two replies.
    bool went_back() const { return went_back_; }

private:
    bool any_reply_ = false;
    bool all_equal_ = true;
    bool went_back_ = false;
    uint32_t last_reflector_ = 0;
};
