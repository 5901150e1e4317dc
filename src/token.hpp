// Token text: nonce "." context "." ciphertext, each padded Base64url.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base64url.hpp"
#include "bytes.hpp"
#include "error.hpp"

namespace veilmark {

// Exact length of the token for segments of these raw lengths.
[[nodiscard]] constexpr std::size_t token_length(std::size_t nonce, std::size_t context,
                                                 std::size_t ciphertext) noexcept {
    return base64url::encoded_length(nonce) + base64url::encoded_length(context) +
           base64url::encoded_length(ciphertext) + 2;
}

// Writes the token into `out`, whose size must be token_length() of the three
// segments; every character of it is written. Throws InternalFailure if a
// segment does not fill the space computed for it (which the length
// arithmetic rules out). Allocates nothing.
void write_token(ByteView nonce, ByteView context, ByteView ciphertext, std::span<char> out);

// As write_token, for segments each followed by base64url::ENCODE_SLACK
// zero bytes, into `out`, which holds token_length() characters plus
// base64url::ENCODE_SLACK more that it may overwrite. Throws InternalFailure
// as write_token. Allocates nothing; safe to call concurrently.
void write_token_with_slack(ByteView nonce, ByteView context, ByteView ciphertext, std::span<char> out);

// Replaces the content of `out` with the token text, sized exactly once.
// Throws std::bad_alloc, or InternalFailure as write_token.
void encode_token(ByteView nonce, ByteView context, ByteView ciphertext, std::string& out);

// The three pieces of a token, still encoded.
struct TokenText {
    std::string_view nonce;
    std::string_view context;
    std::string_view ciphertext;
};

// The first two reading steps: refuses a token over MAX_TOKEN_BYTES or with
// fewer than two "." (InvalidToken) and cuts it at the first two "." (the
// third piece keeps any further "."). Allocates nothing.
[[nodiscard]] std::expected<TokenText, VeilmarkError> split_token(std::string_view token) noexcept;

// The three decoded segments of a token.
struct TokenPieces {
    Bytes nonce;
    Bytes context;
    Bytes ciphertext;
};

// Reading steps before any decryption: split_token, then decodes nonce,
// context and ciphertext in that order (InvalidBase64 for the first that
// fails; a third piece holding a further "." fails there). The nonce length
// is the caller's check. On failure nothing decoded is kept. Safe to call
// concurrently.
[[nodiscard]] std::expected<TokenPieces, VeilmarkError> read_token(std::string_view token);

}  // namespace veilmark
