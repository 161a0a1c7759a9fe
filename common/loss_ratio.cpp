/*
 * Computes a percentage after guarding a zero total; 1 lost of 8 gives 12.5.
 */
#include "common/loss_ratio.h"

#include <limits>

double loss_ratio(uint32_t lost, uint32_t total) {
    if (total == 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const float ratio = static_cast<float>(lost) * 100.0f / static_cast<float>(total);
    return static_cast<double>(ratio);
}
