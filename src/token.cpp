#include "token.hpp"

#include <array>
#include <utility>

#include "limits.hpp"

namespace veilmark {
namespace {

constexpr char SEPARATOR = '.';
constexpr std::size_t SEGMENTS = 3;
constexpr std::size_t NO_MISMATCH = SEGMENTS;

// Messages for a segment that did not fill its reserved space, in segment order.
constexpr std::array<const char*, SEGMENTS> SHORT_SEGMENT = {
    "nonce buffer has the encoded length",
    "context buffer has the encoded length",
    "ciphertext buffer has the encoded length",
};

using Encoder = std::size_t (*)(ByteView, char*) noexcept;

// Fills `out` (token_length() characters, and the slack `encode` needs) and
// returns the first segment that did not take its reserved space, or
// NO_MISMATCH. Segments are written in order, so whatever an encoder writes
// into its slack is overwritten by what follows.
[[nodiscard]] std::size_t write_segments(const std::array<ByteView, SEGMENTS>& segments, char* out,
                                         Encoder encode = base64url::encode) noexcept {
    std::size_t mismatch = NO_MISMATCH;
    char* at = out;
    for (std::size_t s = 0; s < SEGMENTS; ++s) {
        if (s != 0) *at++ = SEPARATOR;
        const std::size_t reserved = base64url::encoded_length(segments[s].size());
        const std::size_t written = encode(segments[s], at);
        if (written != reserved && mismatch == NO_MISMATCH) mismatch = s;
        at += reserved;
    }
    return mismatch;
}

}  // namespace

void write_token(ByteView nonce, ByteView context, ByteView ciphertext, std::span<char> out) {
    if (out.size() != token_length(nonce.size(), context.size(), ciphertext.size())) {
        throw InternalFailure("token buffer has the token length");
    }
    const std::size_t mismatch = write_segments({nonce, context, ciphertext}, out.data());
    if (mismatch != NO_MISMATCH) {
        throw InternalFailure(SHORT_SEGMENT[mismatch]);
    }
}

void write_token_with_slack(ByteView nonce, ByteView context, ByteView ciphertext, std::span<char> out) {
    if (out.size() != token_length(nonce.size(), context.size(), ciphertext.size()) + base64url::ENCODE_SLACK) {
        throw InternalFailure("token buffer has the token length and the slack");
    }
    const std::size_t mismatch =
        write_segments({nonce, context, ciphertext}, out.data(), base64url::encode_with_slack);
    if (mismatch != NO_MISMATCH) {
        throw InternalFailure(SHORT_SEGMENT[mismatch]);
    }
}

void encode_token(ByteView nonce, ByteView context, ByteView ciphertext, std::string& out) {
    const std::size_t total = token_length(nonce.size(), context.size(), ciphertext.size());
    // The writer must not throw inside resize_and_overwrite, so a mismatch is
    // recorded there and reported once the string is consistent again.
    std::size_t mismatch = NO_MISMATCH;
    out.clear();  // nothing old is copied if the buffer has to grow
    out.resize_and_overwrite(total, [&](char* buffer, std::size_t) noexcept {
        mismatch = write_segments({nonce, context, ciphertext}, buffer);
        return total;
    });
    if (mismatch != NO_MISMATCH) {
        out.clear();
        throw InternalFailure(SHORT_SEGMENT[mismatch]);
    }
}

std::expected<TokenText, VeilmarkError> split_token(std::string_view token) noexcept {
    if (token.size() > MAX_TOKEN_BYTES) return std::unexpected(VeilmarkError::InvalidToken);
    const std::size_t first = token.find(SEPARATOR);
    if (first == std::string_view::npos) return std::unexpected(VeilmarkError::InvalidToken);
    const std::size_t second = token.find(SEPARATOR, first + 1);
    if (second == std::string_view::npos) return std::unexpected(VeilmarkError::InvalidToken);
    return TokenText{token.substr(0, first), token.substr(first + 1, second - first - 1),
                     token.substr(second + 1)};
}

std::expected<TokenPieces, VeilmarkError> read_token(std::string_view token) {
    const auto text = split_token(token);
    if (!text) return std::unexpected(text.error());
    auto nonce = base64url::decode(text->nonce);
    if (!nonce) return std::unexpected(nonce.error());
    auto context = base64url::decode(text->context);
    if (!context) return std::unexpected(context.error());
    auto ciphertext = base64url::decode(text->ciphertext);
    if (!ciphertext) return std::unexpected(ciphertext.error());
    return TokenPieces{std::move(*nonce), std::move(*context), std::move(*ciphertext)};
}

}  // namespace veilmark
