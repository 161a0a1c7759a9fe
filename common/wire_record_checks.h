// Compile-time checks of a fixed-layout wire record: its size, that it
// copies as plain octets, and the offset of each field.
#pragma once

#include <cstddef>
#include <type_traits>

#define TWAMP_CHECK_RECORD(T, size)                 \
    static_assert(sizeof(T) == (size), #T " size"); \
    static_assert(std::is_trivially_copyable_v<T>, #T " copyable")
#define TWAMP_CHECK_FIELD(T, field, offset) static_assert(offsetof(T, field) == (offset), #T "." #field " offset")
