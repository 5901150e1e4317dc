// Token text: nonce "." context "." ciphertext, each padded Base64url.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "bytes.hpp"
#include "error.hpp"

namespace veilmark {

// Replaces the content of `out` with the token text, sized exactly once.
// Throws std::bad_alloc, or InternalFailure if a segment does not fill the
// space computed for it (which the length arithmetic rules out).
void encode_token(ByteView nonce, ByteView context, ByteView ciphertext, std::string& out);

// The three decoded segments of a token.
struct TokenPieces {
    Bytes nonce;
    Bytes context;
    Bytes ciphertext;
};

// Reading steps before any decryption: refuses a token over MAX_TOKEN_BYTES or
// with fewer than two "." (InvalidToken), then decodes nonce, context and
// ciphertext in that order (InvalidBase64 for the first that fails; a third
// piece holding a further "." fails there). The nonce length is the caller's
// check. On failure nothing decoded is kept. Safe to call concurrently.
[[nodiscard]] std::expected<TokenPieces, VeilmarkError> read_token(std::string_view token);

}  // namespace veilmark
