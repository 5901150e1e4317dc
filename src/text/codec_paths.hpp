// The scalar and AVX2 paths of the Base64url codec and the UTF-8 check, each
// callable on its own. The public entry points in base64url.hpp and utf8.hpp
// pick one per process (cpu::avx2); tests call both directly and compare them.
// The *_avx2 functions may only run where cpu::avx2 is true.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "veilmark/bytes.hpp"

namespace veilmark::base64url::detail {

// Whole encoders: write exactly encoded_length(in.size()) characters.
std::size_t encode_scalar(ByteView in, char* out) noexcept;
std::size_t encode_avx2(ByteView in, char* out) noexcept;

// Whole strict decoders of one padded piece into `out`, which has room for
// piece.size() / 4 * 3 bytes. Result: the decoded length, or nothing when the
// piece is refused (the bytes written to `out` are then meaningless).
[[nodiscard]] std::optional<std::size_t> decode_scalar(std::string_view piece, std::uint8_t* out) noexcept;
[[nodiscard]] std::optional<std::size_t> decode_avx2(std::string_view piece, std::uint8_t* out) noexcept;

// Vector kernels behind the AVX2 paths. Each returns how much input it
// consumed; the caller finishes the rest with the scalar code.
//  - encode_blocks_avx2: every whole 3-byte group except, after a rest of 27
//    bytes, the last one (24 bytes -> 32 characters per block); never reads
//    past in + n.
//  - decode_blocks_avx2: every whole unpadded 4-character group (32
//    characters -> 24 bytes per block), writing exactly 3/4 of what it
//    consumes. `bad` is set when any consumed character is outside the
//    alphabet.
std::size_t encode_blocks_avx2(const std::uint8_t* in, std::size_t n, char* out) noexcept;
//  - encode_steps_avx2: `groups` 3-byte groups, in steps of 8 that read 28
//    bytes and write 32 characters each, so it reads up to 25 bytes past the
//    last group and writes up to 28 characters past its encoding
//    (base64url::ENCODE_SLACK covers both).
void encode_steps_avx2(const std::uint8_t* in, std::size_t groups, char* out) noexcept;
std::size_t decode_blocks_avx2(const char* in, std::size_t chars, std::uint8_t* out, bool& bad) noexcept;
//  - decode_steps_avx2: exactly `chars` characters of whole unpadded groups,
//    in steps that read 32 characters and write 32 bytes each, judging only
//    the characters inside `chars`: it reads up to 28 characters past them
//    and writes up to 29 bytes past their decoding (base64url::DECODE_SLACK
//    covers both). False when any judged character is outside the alphabet.
[[nodiscard]] bool decode_steps_avx2(const char* in, std::size_t chars, std::uint8_t* out) noexcept;

}  // namespace veilmark::base64url::detail

namespace veilmark::utf8::detail {

// Both answer only whether `bytes` is valid UTF-8; find_error (scalar) gives
// the position and length of the first fault.
[[nodiscard]] bool is_valid_scalar(ByteView bytes) noexcept;
[[nodiscard]] bool is_valid_avx2(ByteView bytes) noexcept;

// The same answer without branching on the bytes or indexing memory with
// them (is_valid_ct's two paths).
[[nodiscard]] bool is_valid_ct_scalar(ByteView bytes) noexcept;
[[nodiscard]] bool is_valid_ct_avx2(ByteView bytes) noexcept;

}  // namespace veilmark::utf8::detail
