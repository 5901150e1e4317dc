// UTF-8 validation (RFC 3629): no overlong forms, no encoded surrogates,
// nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "veilmark/bytes.hpp"

namespace veilmark::utf8 {

// The first ill-formed position of a byte string.
struct Utf8Error {
    // Bytes before the ill-formed sequence.
    std::size_t index;
    // Length of the maximal subpart of a well-formed sequence starting at
    // `index` (1, 2 or 3); 1 when that byte cannot start any sequence.
    std::uint8_t length;
    // True when the input ends inside an otherwise well-formed sequence.
    bool incomplete;
};

// Returns the first ill-formed position, or nothing when `bytes` is valid
// UTF-8. Pure; safe to call concurrently.
[[nodiscard]] std::optional<Utf8Error> find_error(ByteView bytes) noexcept;

// True when `bytes` is valid UTF-8: the same answer as find_error, on the
// AVX2 path where the processor has it. Branches on the bytes: for public
// input (data to be sealed, names). Pure; safe to call concurrently.
[[nodiscard]] bool is_valid(ByteView bytes) noexcept;

// The same answer for secret input (opened plaintext): no branch and no
// memory address depends on the bytes, only the verdict returned does; only
// the length may steer the work. On the AVX2 path where the processor has
// it, a branch-free scalar pass otherwise. Pure; safe to call concurrently.
[[nodiscard]] bool is_valid_ct(ByteView bytes) noexcept;

}  // namespace veilmark::utf8
