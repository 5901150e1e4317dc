// Padded Base64url (RFC 4648 section 5), with a strict, canonical decoder.
//
// Every entry point runs the AVX2 path on processors that have it and the
// scalar path elsewhere, chosen once per process; both give the same bytes
// and the same refusals (codec_paths.hpp has each path on its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "veilmark/bytes.hpp"
#include "veilmark/error.hpp"

namespace veilmark::base64url {

// Encoded length of n bytes: 4 * ceil(n / 3).
[[nodiscard]] constexpr std::size_t encoded_length(std::size_t n) noexcept {
    return ((4 * n / 3) + 3) & ~std::size_t{3};
}

// Room a piece of `chars` characters may need when decoded: 3 bytes per 4.
[[nodiscard]] constexpr std::size_t decoded_capacity(std::size_t chars) noexcept {
    return chars / 4 * 3;
}

// The length `piece` decodes to if it is accepted: its capacity less one byte
// per trailing "=". Nothing when its length is not a multiple of 4 (it is
// then refused whatever it holds). Reads at most the last two characters.
[[nodiscard]] std::optional<std::size_t> decoded_length(std::string_view piece) noexcept;

// Writes exactly encoded_length(in.size()) characters to `out`, padding
// included, and returns that count. Pure; safe to call concurrently.
std::size_t encode(ByteView in, char* out) noexcept;

// What encode_with_slack may read past its input and write past its output.
inline constexpr std::size_t ENCODE_SLACK = 32;

// As encode, for an input followed by ENCODE_SLACK zero bytes and an output
// followed by ENCODE_SLACK writable characters, which it may overwrite: the
// vector path then runs whole steps over the end of a short input instead of
// staging its rest through copies. Returns the encoded length. Pure; safe to
// call concurrently.
std::size_t encode_with_slack(ByteView in, char* out) noexcept;

// Decodes one padded Base64url piece into `out`, which has room for
// decoded_capacity(piece.size()) bytes. Accepts exactly the canonical
// encodings: length a multiple of 4 (the empty piece decodes to no bytes),
// "=" only as the last one or two characters and mandatory there, URL-safe
// alphabet only, zero unused bits in the last group. Result: the decoded length, or nothing when the piece is
// refused (what was written to `out` is then meaningless). Allocates nothing.
[[nodiscard]] std::optional<std::size_t> decode_into(std::string_view piece, std::uint8_t* out) noexcept;

// What decode_with_slack may read past its piece and write past its output.
inline constexpr std::size_t DECODE_SLACK = 32;

// As decode_into, for a piece followed by DECODE_SLACK readable characters
// and an output with DECODE_SLACK writable bytes past
// decoded_capacity(piece.size()), which it may overwrite: the vector path
// then runs whole steps over the end of a short piece instead of staging its
// rest through copies. Result as decode_into; what was written to `out` is
// meaningless when the piece is refused. Allocates nothing; safe to call
// concurrently.
[[nodiscard]] std::optional<std::size_t> decode_with_slack(std::string_view piece,
                                                           std::uint8_t* out) noexcept;

// As decode_into, for a piece expected to decode to head.size() + tail.size()
// bytes: the first head.size() go to `head`, the rest to `tail` (at most 48
// bytes). False when the piece is refused or decodes to another length; the
// contents of both are then meaningless. Allocates nothing.
[[nodiscard]] bool decode_split(std::string_view piece, std::span<std::uint8_t> head,
                                std::span<std::uint8_t> tail) noexcept;

}  // namespace veilmark::base64url
