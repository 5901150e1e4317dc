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

[[nodiscard]] auto seal_with(const AesGcmKey& cipher, ByteView data, ByteView context,
                             RandomSource random) {
    return aes_backend::encrypt(cipher, data, context, random);
}

[[nodiscard]] auto seal_with(const XChaChaKey& key, ByteView data, ByteView context,
                             RandomSource random) {
    return xchacha_backend::encrypt(key, data, context, random);
}

// The sealing steps, in their order, up to the token text, which `write`
// (nonce, context, sealed bytes) produces. Nothing is written on failure.
template <typename Payload, typename Write>
[[nodiscard]] std::expected<void, VeilmarkError> seal_token(
    const Payload& payload, ByteView data, std::optional<std::uint64_t> expires_at,
    std::optional<std::string_view> purpose, RandomSource random, Write&& write) {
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
    // No expiry is written as 0, which the record reads as "never".
    const Bytes context = aad::to_bytes(chosen, expires_at.value_or(0));
    return std::visit(
        [&](const auto& key) -> std::expected<void, VeilmarkError> {
            const auto sealed = seal_with(key, data, context, random);
            if (!sealed) {
                return std::unexpected(sealed.error());
            }
            write(ByteView(sealed->nonce), ByteView(context), ByteView(sealed->sealed));
            return {};
        },
        payload);
}

// A decoded token piece: inline up to N bytes, on the heap only for pieces
// longer than any the engine writes.
template <std::size_t N>
class DecodedPiece {
public:
    DecodedPiece() noexcept = default;
    DecodedPiece(const DecodedPiece&) = delete;
    DecodedPiece& operator=(const DecodedPiece&) = delete;
    ~DecodedPiece() = default;

    // False when the piece is not strict padded Base64url.
    [[nodiscard]] bool decode(std::string_view piece) {
        const std::size_t capacity = base64url::decoded_capacity(piece.size());
        std::uint8_t* out = inline_.data();
        if (capacity > N) {
            heap_.resize(capacity);
            out = heap_.data();
        }
        const auto length = base64url::decode_into(piece, out);
        if (!length) {
            return false;
        }
        bytes_ = ByteView(out, *length);
        return true;
    }

    [[nodiscard]] ByteView bytes() const noexcept { return bytes_; }

private:
    std::array<std::uint8_t, N> inline_;
    Bytes heap_;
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
    const auto sealed = seal_token(payload_, data, expires_at, purpose, random,
                                   [&](ByteView nonce, ByteView context, ByteView ciphertext) {
                                       encode_token(nonce, context, ciphertext, token);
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
                      [&](ByteView nonce, ByteView context, ByteView ciphertext) {
                          const std::size_t length =
                              token_length(nonce.size(), context.size(), ciphertext.size());
                          write_token(nonce, context, ciphertext, std::span(sink.reserve(length), length));
                      });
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

std::expected<void, VeilmarkError> Veilmark::decrypt_for_at_into(std::string_view token, std::string_view purpose,
                                                                 std::uint64_t now, PlaintextSink& sink) const {
    const auto text = split_token(token);
    if (!text) {
        return std::unexpected(text.error());
    }
    DecodedPiece<XCHACHA_NONCE_BYTES> nonce;
    if (!nonce.decode(text->nonce)) {
        return std::unexpected(VeilmarkError::InvalidBase64);
    }
    DecodedPiece<CONTEXT_INLINE_BYTES> context;
    if (!context.decode(text->context)) {
        return std::unexpected(VeilmarkError::InvalidBase64);
    }
    // The ciphertext goes straight into the sink's buffer, the tag beside it.
    const auto sealed_length = base64url::decoded_length(text->ciphertext);
    if (!sealed_length) {
        return std::unexpected(VeilmarkError::InvalidBase64);
    }
    Tag tag{};
    std::span<std::uint8_t> plaintext;
    const bool has_tag = *sealed_length >= TAG_BYTES;
    if (has_tag) {
        const std::size_t n = *sealed_length - TAG_BYTES;
        plaintext = std::span(sink.reserve(n), n);
        if (!base64url::decode_split(text->ciphertext, plaintext, tag)) {
            return std::unexpected(VeilmarkError::InvalidBase64);
        }
    } else {
        // Too short for a tag: judged as Base64url here, refused when opened.
        DecodedPiece<SHORT_SEALED_BYTES> sealed;
        if (!sealed.decode(text->ciphertext)) {
            return std::unexpected(VeilmarkError::InvalidBase64);
        }
    }
    // Authenticity first: nothing in the context record is believed before this.
    const auto opened = std::visit(
        [&](const auto& payload) {
            return open_sealed(payload, nonce.bytes(), plaintext, has_tag ? &tag : nullptr,
                               context.bytes());
        },
        payload_);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    // From here a refusal leaves the plaintext in the sink unwiped: like every
    // plaintext buffer it holds data the caller chose to seal, never key material.
    const auto record = aad::from_bytes(context.bytes());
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

}  // namespace veilmark
