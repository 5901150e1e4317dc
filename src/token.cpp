#include "token.hpp"

#include <array>
#include <utility>

#include "base64url.hpp"
#include "limits.hpp"

namespace veilmark {
namespace {

constexpr char SEPARATOR = '.';
constexpr std::size_t SEGMENTS = 3;

// Messages for a segment that did not fill its reserved space, in segment order.
constexpr std::array<const char*, SEGMENTS> SHORT_SEGMENT = {
    "nonce buffer has the encoded length",
    "context buffer has the encoded length",
    "ciphertext buffer has the encoded length",
};

}  // namespace

void encode_token(ByteView nonce, ByteView context, ByteView ciphertext, std::string& out) {
    const std::array<ByteView, SEGMENTS> segments = {nonce, context, ciphertext};
    std::array<std::size_t, SEGMENTS> reserved{};
    std::size_t total = SEGMENTS - 1;
    for (std::size_t s = 0; s < SEGMENTS; ++s) {
        reserved[s] = base64url::encoded_length(segments[s].size());
        total += reserved[s];
    }

    // The writer must not throw inside resize_and_overwrite, so a mismatch is
    // recorded there and reported once the string is consistent again.
    std::size_t mismatch = SEGMENTS;
    out.clear();  // nothing old is copied if the buffer has to grow
    out.resize_and_overwrite(total, [&](char* buffer, std::size_t) noexcept {
        char* at = buffer;
        for (std::size_t s = 0; s < SEGMENTS; ++s) {
            if (s != 0) *at++ = SEPARATOR;
            const std::size_t written = base64url::encode(segments[s], at);
            if (written != reserved[s] && mismatch == SEGMENTS) mismatch = s;
            at += reserved[s];
        }
        return total;
    });
    if (mismatch != SEGMENTS) {
        out.clear();
        throw InternalFailure(SHORT_SEGMENT[mismatch]);
    }
}

std::expected<TokenPieces, VeilmarkError> read_token(std::string_view token) {
    if (token.size() > MAX_TOKEN_BYTES) return std::unexpected(VeilmarkError::InvalidToken);
    const std::size_t first = token.find(SEPARATOR);
    if (first == std::string_view::npos) return std::unexpected(VeilmarkError::InvalidToken);
    const std::size_t second = token.find(SEPARATOR, first + 1);
    if (second == std::string_view::npos) return std::unexpected(VeilmarkError::InvalidToken);

    auto nonce = base64url::decode(token.substr(0, first));
    if (!nonce) return std::unexpected(nonce.error());
    auto context = base64url::decode(token.substr(first + 1, second - first - 1));
    if (!context) return std::unexpected(context.error());
    auto ciphertext = base64url::decode(token.substr(second + 1));
    if (!ciphertext) return std::unexpected(ciphertext.error());
    return TokenPieces{std::move(*nonce), std::move(*context), std::move(*ciphertext)};
}

}  // namespace veilmark
