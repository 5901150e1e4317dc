#include "text/token.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "veilmark/limits.hpp"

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
        if (s != 0) {
            *at++ = SEPARATOR;
        }
        const std::size_t reserved = base64url::encoded_length(segments[s].size());
        const std::size_t written = encode(segments[s], at);
        if (written != reserved && mismatch == NO_MISMATCH) {
            mismatch = s;
        }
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
    if (out.size() !=
        token_length(nonce.size(), context.size(), ciphertext.size()) + base64url::ENCODE_SLACK) {
        throw InternalFailure("token buffer has the token length and the slack");
    }
    const std::size_t mismatch =
        write_segments({nonce, context, ciphertext}, out.data(), base64url::encode_with_slack);
    if (mismatch != NO_MISMATCH) {
        throw InternalFailure(SHORT_SEGMENT[mismatch]);
    }
}

std::expected<TokenText, VeilmarkError> split_token(std::string_view token) noexcept {
    if (token.size() > MAX_TOKEN_BYTES) {
        return std::unexpected(VeilmarkError::InvalidToken);
    }
    const std::size_t first = token.find(SEPARATOR);
    if (first == std::string_view::npos) {
        return std::unexpected(VeilmarkError::InvalidToken);
    }
    const std::size_t second = token.find(SEPARATOR, first + 1);
    if (second == std::string_view::npos) {
        return std::unexpected(VeilmarkError::InvalidToken);
    }
    return TokenText{token.substr(0, first), token.substr(first + 1, second - first - 1),
                     token.substr(second + 1)};
}

template <std::size_t N>
bool TokenReader::Piece<N>::decode(std::string_view piece, Decoder decoder) {
    std::uint8_t* out =
        storage_.room(base64url::decoded_capacity(piece.size()) + base64url::DECODE_SLACK).data();
    const auto length = decoder(piece, out);
    if (!length) {
        return false;
    }
    bytes_ = ByteView(out, *length);
    return true;
}

std::expected<TokenReader::Pieces, VeilmarkError> TokenReader::read(std::string_view token,
                                                                    PlaintextSink& sink) {
    const auto text = split_token(token);
    if (!text) {
        return std::unexpected(text.error());
    }
    if (token.size() > SHORT_TOKEN_CHARS) {
        return read_long(*text, sink);
    }
    // The slack after the copy holds "A"s, which decode to zeros.
    std::copy(token.begin(), token.end(), copy_.begin());
    std::fill_n(copy_.begin() + static_cast<std::ptrdiff_t>(token.size()), base64url::DECODE_SLACK, 'A');
    const auto in_copy = [&](std::string_view piece) {
        return std::string_view(copy_.data() + (piece.data() - token.data()), piece.size());
    };
    return read_short(TokenText{in_copy(text->nonce), in_copy(text->context), in_copy(text->ciphertext)},
                      sink);
}

std::expected<TokenReader::Pieces, VeilmarkError> TokenReader::read_short(const TokenText& text,
                                                                          PlaintextSink& sink) {
    if (!nonce_.decode(text.nonce, base64url::decode_with_slack) ||
        !context_.decode(text.context, base64url::decode_with_slack) ||
        !sealed_.decode(text.ciphertext, base64url::decode_with_slack)) {
        return std::unexpected(VeilmarkError::InvalidBase64);
    }
    Pieces pieces{nonce_.bytes(), context_.bytes(), {}, nullptr};
    const ByteView sealed = sealed_.bytes();
    if (sealed.size() >= TAG_BYTES) {
        // The ciphertext moves into the sink's room, where it is opened.
        const std::size_t n = sealed.size() - TAG_BYTES;
        pieces.ciphertext = std::span(sink.reserve(n), n);
        std::copy_n(sealed.begin(), n, pieces.ciphertext.begin());
        std::copy_n(sealed.begin() + static_cast<std::ptrdiff_t>(n), TAG_BYTES, tag_.begin());
        pieces.tag = &tag_;
    }
    return pieces;
}

std::expected<TokenReader::Pieces, VeilmarkError> TokenReader::read_long(const TokenText& text,
                                                                         PlaintextSink& sink) {
    if (!nonce_.decode(text.nonce, base64url::decode_into) ||
        !context_.decode(text.context, base64url::decode_into)) {
        return std::unexpected(VeilmarkError::InvalidBase64);
    }
    Pieces pieces{nonce_.bytes(), context_.bytes(), {}, nullptr};
    // The ciphertext is decoded straight into the sink's room, the tag beside it.
    const auto sealed_length = base64url::decoded_length(text.ciphertext);
    if (!sealed_length) {
        return std::unexpected(VeilmarkError::InvalidBase64);
    }
    if (*sealed_length < TAG_BYTES) {
        // Too short for a tag: judged as Base64url here, refused when opened.
        if (!sealed_.decode(text.ciphertext, base64url::decode_into)) {
            return std::unexpected(VeilmarkError::InvalidBase64);
        }
        return pieces;
    }
    const std::size_t n = *sealed_length - TAG_BYTES;
    pieces.ciphertext = std::span(sink.reserve(n), n);
    if (!base64url::decode_split(text.ciphertext, pieces.ciphertext, tag_)) {
        return std::unexpected(VeilmarkError::InvalidBase64);
    }
    pieces.tag = &tag_;
    return pieces;
}

}  // namespace veilmark
