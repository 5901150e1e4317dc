// Loads and stores of fixed-width integers in a stated byte order, through
// memcpy, so that any alignment is fine and the compiler emits one move and
// at most one byte swap.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace veilmark::byte_order {

template <typename T>
[[nodiscard]] constexpr T from_big_endian(T value) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        return std::byteswap(value);
    } else {
        return value;
    }
}

template <typename T>
[[nodiscard]] constexpr T from_little_endian(T value) noexcept {
    if constexpr (std::endian::native == std::endian::big) {
        return std::byteswap(value);
    } else {
        return value;
    }
}

template <typename T>
[[nodiscard]] T load_be(const std::uint8_t* p) noexcept {
    T value;
    std::memcpy(&value, p, sizeof value);
    return from_big_endian(value);
}

template <typename T>
void store_be(std::uint8_t* p, T value) noexcept {
    value = from_big_endian(value);
    std::memcpy(p, &value, sizeof value);
}

template <typename T>
[[nodiscard]] T load_le(const std::uint8_t* p) noexcept {
    T value;
    std::memcpy(&value, p, sizeof value);
    return from_little_endian(value);
}

template <typename T>
void store_le(std::uint8_t* p, T value) noexcept {
    value = from_little_endian(value);
    std::memcpy(p, &value, sizeof value);
}

}  // namespace veilmark::byte_order
