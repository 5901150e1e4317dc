// The classes of ill-formed UTF-8 byte pairs, shared by the vector check and
// the branch-free scalar check: a (previous byte, current byte) pair is
// wrong when the entry for the previous byte's high nibble, the one for its
// low nibble and the one for the current byte's high nibble share a class.
#pragma once

#include <array>
#include <cstdint>

namespace veilmark::utf8::detail {

// Fault classes of a (previous byte, current byte) pair.
inline constexpr std::uint8_t TOO_SHORT = 1 << 0;   // lead byte not followed by a continuation
inline constexpr std::uint8_t TOO_LONG = 1 << 1;    // ASCII followed by a continuation
inline constexpr std::uint8_t OVERLONG_3 = 1 << 2;  // E0 80..9F
inline constexpr std::uint8_t TOO_LARGE = 1 << 3;   // F4 90..BF, F5..FF 90..BF
inline constexpr std::uint8_t SURROGATE = 1 << 4;   // ED A0..BF
inline constexpr std::uint8_t OVERLONG_2 = 1 << 5;  // C0, C1 with a continuation
// F0 80..8F and F5..FF 80..8F: one class, as both need previous high nibble F
// and current high nibble 8.
inline constexpr std::uint8_t OVERLONG_4_OR_TOO_LARGE = 1 << 6;
inline constexpr std::uint8_t TWO_CONTINUATIONS = 1 << 7;

inline constexpr std::uint8_t CONTINUATION_FOLLOWS = TOO_LONG | OVERLONG_2 | TWO_CONTINUATIONS;

inline constexpr std::array<std::uint8_t, 16> PREVIOUS_HIGH = {
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TWO_CONTINUATIONS,
    TWO_CONTINUATIONS,
    TWO_CONTINUATIONS,
    TWO_CONTINUATIONS,
    TOO_SHORT | OVERLONG_2,
    TOO_SHORT,
    TOO_SHORT | OVERLONG_3 | SURROGATE,
    TOO_SHORT | TOO_LARGE | OVERLONG_4_OR_TOO_LARGE,
};

inline constexpr std::uint8_t ANY_PREVIOUS_LOW = TOO_SHORT | TOO_LONG | TWO_CONTINUATIONS;
inline constexpr std::uint8_t ABOVE_F4 = TOO_LARGE | OVERLONG_4_OR_TOO_LARGE;

inline constexpr std::array<std::uint8_t, 16> PREVIOUS_LOW = {
    ANY_PREVIOUS_LOW | OVERLONG_3 | OVERLONG_2 | OVERLONG_4_OR_TOO_LARGE,
    ANY_PREVIOUS_LOW | OVERLONG_2,
    ANY_PREVIOUS_LOW,
    ANY_PREVIOUS_LOW,
    ANY_PREVIOUS_LOW | TOO_LARGE,
    ANY_PREVIOUS_LOW | ABOVE_F4,
    ANY_PREVIOUS_LOW | ABOVE_F4,
    ANY_PREVIOUS_LOW | ABOVE_F4,
    ANY_PREVIOUS_LOW | ABOVE_F4,
    ANY_PREVIOUS_LOW | ABOVE_F4,
    ANY_PREVIOUS_LOW | ABOVE_F4,
    ANY_PREVIOUS_LOW | ABOVE_F4,
    ANY_PREVIOUS_LOW | ABOVE_F4,
    ANY_PREVIOUS_LOW | ABOVE_F4 | SURROGATE,
    ANY_PREVIOUS_LOW | ABOVE_F4,
    ANY_PREVIOUS_LOW | ABOVE_F4,
};

inline constexpr std::array<std::uint8_t, 16> CURRENT_HIGH = {
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    CONTINUATION_FOLLOWS | OVERLONG_3 | OVERLONG_4_OR_TOO_LARGE,
    CONTINUATION_FOLLOWS | OVERLONG_3 | TOO_LARGE,
    CONTINUATION_FOLLOWS | SURROGATE | TOO_LARGE,
    CONTINUATION_FOLLOWS | SURROGATE | TOO_LARGE,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
};

}  // namespace veilmark::utf8::detail
