// The wait before a target's next attempt to set up its session: 1 s after
// the first failure, doubling to at most 60 s, each wait drawn from the
// upper quarter below its nominal value (jitter), so that targets that failed
// together do not all retry together. A session that started resets it.
#pragma once

#include <chrono>
#include <random>

class Backoff {
public:
    static constexpr std::chrono::milliseconds kFirst{1000};
    static constexpr std::chrono::milliseconds kLongest{60000};

    // The next wait, in [0.75, 1] of the nominal 1, 2, 4, ... 32, 60, 60 s.
    std::chrono::milliseconds next(std::mt19937_64 &random);
    void reset() { nominal_ = kFirst; }

private:
    std::chrono::milliseconds nominal_ = kFirst;
};
