// Padded Base64url (RFC 4648 section 5), with a strict, canonical decoder.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "bytes.hpp"
#include "error.hpp"

namespace veilmark::base64url {

// Encoded length of n bytes: 4 * ceil(n / 3).
[[nodiscard]] constexpr std::size_t encoded_length(std::size_t n) noexcept {
    return ((4 * n / 3) + 3) & ~std::size_t{3};
}

// Writes exactly encoded_length(in.size()) characters to `out`, padding
// included, and returns that count. Pure; safe to call concurrently.
std::size_t encode(ByteView in, char* out) noexcept;

// Decodes one padded Base64url piece. Accepts exactly the canonical encodings:
// length a multiple of 4 (the empty piece decodes to no bytes), "=" only as
// the last one or two characters and mandatory there, URL-safe alphabet only,
// zero unused bits in the last group. Result: the decoded bytes, or
// InvalidBase64 with nothing allocated left behind. Safe to call concurrently.
[[nodiscard]] std::expected<Bytes, VeilmarkError> decode(std::string_view piece);

}  // namespace veilmark::base64url
