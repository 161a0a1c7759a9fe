// The loss ratio of every loss line.
#pragma once

#include <cstdint>

// 100 * lost / total in single precision, widened for printing. With no
// packet counted it is a quiet (positive) NaN, so it prints "nan", never "-nan".
double loss_ratio(uint32_t lost, uint32_t total);
