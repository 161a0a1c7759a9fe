/*
 * Draws a wait from the current nominal value, first 750 to 1000 ms, and doubles the nominal for
 * the next call.
 */
#include "prober/backoff.h"

#include <algorithm>

std::chrono::milliseconds Backoff::next(std::mt19937_64 &random) {
    const std::chrono::milliseconds nominal = nominal_;
    nominal_ = std::min(nominal_ * 2, kLongest);
    std::uniform_int_distribution<long> draw(nominal.count() * 3 / 4, nominal.count());
    return std::chrono::milliseconds(draw(random));
}
