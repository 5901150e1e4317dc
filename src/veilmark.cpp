#include "veilmark.hpp"

#include <algorithm>
#include <utility>

#include "aad.hpp"
#include "base64url.hpp"
#include "limits.hpp"
#include "token.hpp"
#include "utf8.hpp"

namespace veilmark {
namespace {

using aes_backend::AesGcmKey;
using xchacha_backend::XChaChaKey;

// The key configuration in its order. Result: the key to use, either `key`
// or `from_env` once the variable has been parsed into it.
[[nodiscard]] std::expected<const Key*, VeilmarkError> resolve_key(const Key* key,
                                                                  std::optional<std::string_view> key_env,
                                                                  KeyEnvironment& environment, Key& from_env) {
    if (key != nullptr && key_env.has_value()) {
        return std::unexpected(VeilmarkError::KeyConflict);
    }
    if (key != nullptr) {
        return key;
    }
    if (!key_env.has_value()) {
        return std::unexpected(VeilmarkError::KeyMissing);
    }
    if (const auto read = read_key_env(*key_env, environment, from_env); !read) {
        return std::unexpected(read.error());
    }
    return &from_env;
}

// The environment of a direct-key configuration, which is never consulted.
class NoEnvironment final : public KeyEnvironment {
public:
    std::optional<ByteView> find(std::string_view) override { return std::nullopt; }
};

using Tag = std::array<std::uint8_t, TAG_BYTES>;

// Inline room for a decoded context piece: the longest record sealing writes.
constexpr std::size_t CONTEXT_INLINE_BYTES = base64url::decoded_capacity(
    base64url::encoded_length(aad::CONTEXT_HEADER_BYTES + MAX_PURPOSE_BYTES));
// Inline room for a ciphertext piece too short to hold a tag.
constexpr std::size_t SHORT_SEALED_BYTES = TAG_BYTES + 2;

// Room for N bytes inline, on the heap only beyond: the buffers of one seal
// or open, which for the short tokens most callers handle never allocate.
template <std::size_t N>
class InlineBuffer {
public:
    InlineBuffer() noexcept = default;
    InlineBuffer(const InlineBuffer&) = delete;
    InlineBuffer& operator=(const InlineBuffer&) = delete;
    ~InlineBuffer() = default;

    // Room for `size` bytes, valid while the buffer lives. Ask once.
    [[nodiscard]] std::span<std::uint8_t> room(std::size_t size) {
        if (size <= N) {
            return {inline_.data(), size};
        }
        heap_.resize(size);
        return heap_;
    }

private:
    std::array<std::uint8_t, N> inline_;
    Bytes heap_;
};

// Sealed bytes of plaintexts up to 2 KiB, less the tag, stay on the stack,
// and so does their token text until it is copied into its home; both carry
// the slack that lets the encoder run whole vector steps over their ends.
constexpr std::size_t SLACK = base64url::ENCODE_SLACK;
constexpr std::size_t SEAL_INLINE_BYTES = 2048;
constexpr std::size_t TOKEN_INLINE_CHARS =
    token_length(XCHACHA_NONCE_BYTES, aad::MAX_CONTEXT_BYTES, SEAL_INLINE_BYTES);

// Zeroes the slack that starts at `end`, so that the encoder reads defined
// bytes past a segment.
void clear_slack(std::uint8_t* end) noexcept {
    std::fill_n(end, SLACK, std::uint8_t{0});
}

// A fresh nonce of the backend's size.
[[nodiscard]] aes_backend::Nonce empty_nonce(const AesGcmKey&) noexcept {
    return {};
}

[[nodiscard]] xchacha_backend::Nonce empty_nonce(const XChaChaKey&) noexcept {
    return {};
}

// The sealing steps, in their order, up to the token text, which goes into
// the room `reserve(length)` returns once sealing has succeeded. Nothing is
// asked for or written on failure.
template <typename Payload, typename Reserve>
[[nodiscard]] std::expected<void, VeilmarkError> seal_token(
    const Payload& payload, ByteView data, std::optional<std::uint64_t> expires_at,
    std::optional<std::string_view> purpose, RandomSource random, Reserve&& reserve) {
    if (data.size() > MAX_PLAINTEXT_BYTES) {
        return std::unexpected(VeilmarkError::PlaintextTooLong);
    }
    if (expires_at.has_value() && *expires_at == 0) {
        return std::unexpected(VeilmarkError::ZeroExpiry);
    }
    const std::string_view chosen = purpose.value_or(DEFAULT_PURPOSE);
    if (chosen.empty()) {
        return std::unexpected(VeilmarkError::EmptyPurpose);
    }
    if (chosen.size() > MAX_PURPOSE_BYTES) {
        return std::unexpected(VeilmarkError::PurposeTooLong);
    }
    // The record lives on the stack (at most 265 bytes). No expiry is
    // written as 0, which the record reads as "never".
    std::array<std::uint8_t, aad::MAX_CONTEXT_BYTES + SLACK> record;
    const ByteView context = aad::write_into(chosen, expires_at.value_or(0), record);
    return std::visit(
        [&](const auto& key) -> std::expected<void, VeilmarkError> {
            // The backend's seal, with the sealed bytes in this call's own buffer.
            auto nonce = empty_nonce(key);
            if (!random(nonce)) {
                return std::unexpected(VeilmarkError::RandomnessUnavailable);
            }
            const std::size_t n = data.size();
            InlineBuffer<SEAL_INLINE_BYTES + SLACK> buffer;
            const std::span<std::uint8_t> sealed = buffer.room(n + TAG_BYTES);
            std::copy(data.begin(), data.end(), sealed.begin());
            seal_in_place(key, nonce, sealed.first(n), sealed.subspan(n).template first<TAG_BYTES>(), context);

            const std::size_t length = token_length(nonce.size(), context.size(), sealed.size());
            if (sealed.size() > SEAL_INLINE_BYTES) {
                write_token(nonce, context, sealed, std::span(reserve(length), length));
                return {};
            }
            std::array<std::uint8_t, XCHACHA_NONCE_BYTES + SLACK> nonce_room{};
            std::copy(nonce.begin(), nonce.end(), nonce_room.begin());
            clear_slack(record.data() + context.size());
            clear_slack(sealed.data() + sealed.size());
            std::array<char, TOKEN_INLINE_CHARS + SLACK> text;
            write_token_with_slack(ByteView(nonce_room.data(), nonce.size()), context, sealed,
                                   std::span(text.data(), length + SLACK));
            std::copy_n(text.data(), length, reserve(length));
            return {};
        },
        payload);
}

using Decoder = std::optional<std::size_t> (*)(std::string_view, std::uint8_t*) noexcept;

// A decoded token piece: inline up to N bytes, on the heap only for pieces
// longer than any the engine writes. Either way its room carries the slack
// base64url::decode_with_slack writes into.
template <std::size_t N>
class DecodedPiece {
public:
    // False when the piece is not strict padded Base64url.
    [[nodiscard]] bool decode(std::string_view piece, Decoder decoder) {
        std::uint8_t* out =
            storage_.room(base64url::decoded_capacity(piece.size()) + base64url::DECODE_SLACK).data();
        const auto length = decoder(piece, out);
        if (!length) {
            return false;
        }
        bytes_ = ByteView(out, *length);
        return true;
    }

    [[nodiscard]] ByteView bytes() const noexcept { return bytes_; }

private:
    InlineBuffer<N + base64url::DECODE_SLACK> storage_;
    ByteView bytes_;
};

// The nonce as the backend's fixed-size array, or nothing when its length
// belongs to no token of this backend (e.g. one of the other backend).
template <typename Nonce>
[[nodiscard]] std::optional<Nonce> fixed_nonce(ByteView nonce) noexcept {
    Nonce out{};
    if (nonce.size() != out.size()) {
        return std::nullopt;
    }
    std::copy(nonce.begin(), nonce.end(), out.begin());
    return out;
}

// Opening in place: `text` holds the ciphertext and, on success, the
// plaintext. `tag` is null when the ciphertext piece was shorter than a tag.
[[nodiscard]] std::expected<void, VeilmarkError> open_sealed(const AesGcmKey& cipher, ByteView nonce,
                                                             std::span<std::uint8_t> text,
                                                             const Tag* tag, ByteView aad) {
    const auto fixed = fixed_nonce<aes_backend::Nonce>(nonce);
    if (!fixed) {
        return std::unexpected(VeilmarkError::InvalidToken);
    }
    if (tag == nullptr || !aes_backend::open_in_place(cipher, *fixed, text, *tag, aad)) {
        return std::unexpected(VeilmarkError::DataModified);
    }
    return {};
}

[[nodiscard]] std::expected<void, VeilmarkError> open_sealed(const XChaChaKey& key, ByteView nonce,
                                                             std::span<std::uint8_t> text,
                                                             const Tag* tag, ByteView aad) {
    const auto fixed = fixed_nonce<xchacha_backend::Nonce>(nonce);
    if (!fixed) {
        return std::unexpected(VeilmarkError::InvalidToken);
    }
    if (tag == nullptr || !xchacha_backend::open_in_place(key, *fixed, text, *tag, aad)) {
        return std::unexpected(VeilmarkError::DataModified);
    }
    return {};
}

// Collects the token or the plaintext for the string and Bytes results.
class StringTokenSink final : public TokenSink {
public:
    char* reserve(std::size_t length) override {
        text.resize(length);
        return text.data();
    }
    std::string text;
};

class BytesPlaintextSink final : public PlaintextSink {
public:
    std::uint8_t* reserve(std::size_t length) override {
        bytes.resize(length);
        return bytes.data();
    }
    Bytes bytes;
};

}  // namespace

std::expected<Veilmark, VeilmarkError> Veilmark::create(Backend backend, const Key* key,
                                                        std::optional<std::string_view> key_env,
                                                        KeyEnvironment& environment) {
    Key from_env;
    const auto chosen = resolve_key(key, key_env, environment, from_env);
    if (!chosen) {
        return std::unexpected(chosen.error());
    }
    Secret<CIPHER_KEY_BYTES> derived;
    derive_key(backend, **chosen, derived.bytes());
    from_env.wipe();

    const std::span<const std::uint8_t, CIPHER_KEY_BYTES> cipher_key = std::as_const(derived).bytes();
    if (backend == Backend::Aes256Gcm) {
        return Veilmark(Payload(std::in_place_type<AesGcmKey>, AesGcmKey::prepare(cipher_key)));
    }
    return Veilmark(Payload(std::in_place_type<XChaChaKey>, cipher_key));
}

std::expected<Veilmark, VeilmarkError> Veilmark::create(Backend backend, const Key& key) {
    NoEnvironment none;
    return create(backend, &key, std::nullopt, none);
}

Backend Veilmark::backend() const noexcept {
    return std::holds_alternative<AesGcmKey>(payload_) ? Backend::Aes256Gcm : Backend::XChaCha20Poly1305;
}

std::expected<std::string, VeilmarkError> Veilmark::encrypt(ByteView data, std::optional<std::uint64_t> expires_at,
                                                            std::optional<std::string_view> purpose,
                                                            RandomSource random) const {
    std::string token;
    const auto sealed = seal_token(payload_, data, expires_at, purpose, random, [&](std::size_t length) {
        token.resize(length);
        return token.data();
    });
    if (!sealed) {
        return std::unexpected(sealed.error());
    }
    return token;
}

std::expected<void, VeilmarkError> Veilmark::encrypt_into(ByteView data, std::optional<std::uint64_t> expires_at,
                                                          std::optional<std::string_view> purpose,
                                                          TokenSink& sink, RandomSource random) const {
    return seal_token(payload_, data, expires_at, purpose, random,
                      [&](std::size_t length) { return sink.reserve(length); });
}

std::expected<Bytes, VeilmarkError> Veilmark::decrypt_for_at(std::string_view token, std::string_view purpose,
                                                             std::uint64_t now) const {
    BytesPlaintextSink sink;
    const auto opened = decrypt_for_at_into(token, purpose, now, sink);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    return std::move(sink.bytes);
}

namespace {

// Tokens up to this length are opened from a copy on the stack (3 KiB; a
// plaintext of about 2 KiB).
constexpr std::size_t SHORT_TOKEN_CHARS = 3072;

// Opening from the authentication on, once the pieces are decoded:
// `plaintext` holds the ciphertext (in the sink) and becomes the plaintext;
// `tag` is null when the sealed piece was too short to hold one.
template <typename Payload>
[[nodiscard]] std::expected<void, VeilmarkError> open_decoded(const Payload& payload, ByteView nonce, ByteView context,
                                                          std::span<std::uint8_t> plaintext, const Tag* tag,
                                                          std::string_view purpose, std::uint64_t now) {
    // Authenticity first: nothing in the context record is believed before this.
    const auto opened = std::visit(
        [&](const auto& key) { return open_sealed(key, nonce, plaintext, tag, context); }, payload);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    // From here a refusal leaves the plaintext in the sink unwiped: like every
    // plaintext buffer it holds data the caller chose to seal, never key material.
    const auto record = aad::view_bytes(context);
    if (!record) {
        return std::unexpected(VeilmarkError::InvalidToken);
    }
    // Purposes are not secret: an ordinary comparison is enough.
    if (record->purpose != purpose) {
        return std::unexpected(VeilmarkError::PurposeMismatch);
    }
    // Valid through second E - 1. With E = 0 the subtraction wraps to the
    // largest time, so a token without expiry never expires.
    const std::uint64_t last_valid = record->expires_at - 1;
    if (last_valid < now) {
        return std::unexpected(VeilmarkError::TokenExpired);
    }
    // The plaintext is secret: checked without branching on it.
    if (!utf8::is_valid_ct(plaintext)) {
        return std::unexpected(VeilmarkError::InvalidUtf8);
    }
    return {};
}

// The pieces of a short token, each followed by slack (decode_with_slack).
template <typename Payload>
[[nodiscard]] std::expected<void, VeilmarkError> open_short_pieces(const Payload& payload, const TokenText& text, std::string_view purpose,
                                                               std::uint64_t now, PlaintextSink& sink) {
    DecodedPiece<XCHACHA_NONCE_BYTES> nonce;
    if (!nonce.decode(text.nonce, base64url::decode_with_slack)) {
        return std::unexpected(VeilmarkError::InvalidBase64);
    }
    DecodedPiece<CONTEXT_INLINE_BYTES> context;
    if (!context.decode(text.context, base64url::decode_with_slack)) {
        return std::unexpected(VeilmarkError::InvalidBase64);
    }
    DecodedPiece<base64url::decoded_capacity(SHORT_TOKEN_CHARS)> sealed;
    if (!sealed.decode(text.ciphertext, base64url::decode_with_slack)) {
        return std::unexpected(VeilmarkError::InvalidBase64);
    }
    // The ciphertext moves into the sink's buffer, where it is opened.
    const ByteView bytes = sealed.bytes();
    Tag tag{};
    std::span<std::uint8_t> plaintext;
    const bool has_tag = bytes.size() >= TAG_BYTES;
    if (has_tag) {
        const std::size_t n = bytes.size() - TAG_BYTES;
        plaintext = std::span(sink.reserve(n), n);
        std::copy_n(bytes.begin(), n, plaintext.begin());
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(n), TAG_BYTES, tag.begin());
    }
    return open_decoded(payload, nonce.bytes(), context.bytes(), plaintext, has_tag ? &tag : nullptr, purpose, now);
}

// The pieces of any token, read where they are.
template <typename Payload>
[[nodiscard]] std::expected<void, VeilmarkError> open_pieces(const Payload& payload, const TokenText& text, std::string_view purpose,
                                                         std::uint64_t now, PlaintextSink& sink) {
    DecodedPiece<XCHACHA_NONCE_BYTES> nonce;
    if (!nonce.decode(text.nonce, base64url::decode_into)) {
        return std::unexpected(VeilmarkError::InvalidBase64);
    }
    DecodedPiece<CONTEXT_INLINE_BYTES> context;
    if (!context.decode(text.context, base64url::decode_into)) {
        return std::unexpected(VeilmarkError::InvalidBase64);
    }
    // The ciphertext goes straight into the sink's buffer, the tag beside it.
    const auto sealed_length = base64url::decoded_length(text.ciphertext);
    if (!sealed_length) {
        return std::unexpected(VeilmarkError::InvalidBase64);
    }
    Tag tag{};
    std::span<std::uint8_t> plaintext;
    const bool has_tag = *sealed_length >= TAG_BYTES;
    if (has_tag) {
        const std::size_t n = *sealed_length - TAG_BYTES;
        plaintext = std::span(sink.reserve(n), n);
        if (!base64url::decode_split(text.ciphertext, plaintext, tag)) {
            return std::unexpected(VeilmarkError::InvalidBase64);
        }
    } else {
        // Too short for a tag: judged as Base64url here, refused when opened.
        DecodedPiece<SHORT_SEALED_BYTES> sealed;
        if (!sealed.decode(text.ciphertext, base64url::decode_into)) {
            return std::unexpected(VeilmarkError::InvalidBase64);
        }
    }
    return open_decoded(payload, nonce.bytes(), context.bytes(), plaintext, has_tag ? &tag : nullptr, purpose, now);
}

}  // namespace

std::expected<void, VeilmarkError> Veilmark::decrypt_for_at_into(std::string_view token, std::string_view purpose,
                                                                 std::uint64_t now, PlaintextSink& sink) const {
    const auto text = split_token(token);
    if (!text) {
        return std::unexpected(text.error());
    }
    if (token.size() > SHORT_TOKEN_CHARS) {
        return open_pieces(payload_, *text, purpose, now, sink);
    }
    // A copy of a short token, with slack after it, lets every piece decode
    // in whole vector steps; the slack holds "A"s, which decode to zeros.
    std::array<char, SHORT_TOKEN_CHARS + base64url::DECODE_SLACK> copy;
    std::copy(token.begin(), token.end(), copy.begin());
    std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(token.size()), base64url::DECODE_SLACK, 'A');
    const auto in_copy = [&](std::string_view piece) {
        return std::string_view(copy.data() + (piece.data() - token.data()), piece.size());
    };
    return open_short_pieces(payload_, TokenText{in_copy(text->nonce), in_copy(text->context), in_copy(text->ciphertext)},
                             purpose, now, sink);
}

}  // namespace veilmark
