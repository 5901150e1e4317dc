#include "veilmark.hpp"

#include <algorithm>

#include <sodium.h>

#include "aad.hpp"
#include "limits.hpp"
#include "token.hpp"
#include "utf8.hpp"

namespace veilmark {
namespace {

using aes_backend::AesGcmKey;
using xchacha_backend::XChaChaKey;

// Zeroes a fixed buffer when the scope ends, also when preparing a key throws.
template <std::size_t N>
class WipedBuffer {
public:
    WipedBuffer() noexcept = default;
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    ~WipedBuffer() { sodium_memzero(bytes_.data(), bytes_.size()); }

    [[nodiscard]] std::span<std::uint8_t, N> span() noexcept { return bytes_; }

private:
    std::array<std::uint8_t, N> bytes_{};
};

[[nodiscard]] std::expected<Key, VeilmarkError> resolve_key(std::optional<Key> key,
                                                            std::optional<std::string_view> key_env) {
    if (key.has_value() && key_env.has_value()) {
        return std::unexpected(VeilmarkError::KeyConflict);
    }
    if (key.has_value()) {
        return *key;
    }
    if (key_env.has_value()) {
        return read_key_env(*key_env);
    }
    return std::unexpected(VeilmarkError::KeyMissing);
}

// Seals under the payload's backend and writes the token into `token`.
// Both overloads leave `token` untouched on failure.
[[nodiscard]] std::expected<void, VeilmarkError> seal_into(const AesGcmKey& cipher, ByteView data,
                                                           ByteView context, RandomSource random,
                                                           std::string& token) {
    auto sealed = aes_backend::encrypt(cipher, data, context, random);
    if (!sealed) {
        return std::unexpected(sealed.error());
    }
    encode_token(sealed->nonce, context, sealed->sealed, token);
    return {};
}

[[nodiscard]] std::expected<void, VeilmarkError> seal_into(const XChaChaKey& key, ByteView data,
                                                           ByteView context, RandomSource random,
                                                           std::string& token) {
    auto sealed = xchacha_backend::encrypt(key, data, context, random);
    if (!sealed) {
        return std::unexpected(sealed.error());
    }
    encode_token(sealed->nonce, context, sealed->sealed, token);
    return {};
}

// The nonce as the backend's fixed-size array, or InvalidToken when its
// length belongs to no token of this backend (e.g. one of the other backend).
template <typename Nonce>
[[nodiscard]] std::expected<Nonce, VeilmarkError> fixed_nonce(ByteView nonce) noexcept {
    Nonce out{};
    if (nonce.size() != out.size()) {
        return std::unexpected(VeilmarkError::InvalidToken);
    }
    std::copy(nonce.begin(), nonce.end(), out.begin());
    return out;
}

[[nodiscard]] std::expected<Bytes, VeilmarkError> open_pieces(const AesGcmKey& cipher,
                                                              const TokenPieces& pieces) {
    const auto nonce = fixed_nonce<aes_backend::Nonce>(pieces.nonce);
    if (!nonce) {
        return std::unexpected(nonce.error());
    }
    return aes_backend::decrypt(cipher, *nonce, pieces.ciphertext, pieces.context);
}

[[nodiscard]] std::expected<Bytes, VeilmarkError> open_pieces(const XChaChaKey& key,
                                                              const TokenPieces& pieces) {
    const auto nonce = fixed_nonce<xchacha_backend::Nonce>(pieces.nonce);
    if (!nonce) {
        return std::unexpected(nonce.error());
    }
    return xchacha_backend::decrypt(key, *nonce, pieces.ciphertext, pieces.context);
}

}  // namespace

std::expected<Veilmark, VeilmarkError> Veilmark::create(Backend backend, std::optional<Key> key,
                                                        std::optional<std::string_view> key_env) {
    auto resolved = resolve_key(key, key_env);
    if (!resolved) {
        return std::unexpected(resolved.error());
    }
    WipedBuffer<CIPHER_KEY_BYTES> derived;
    derive_key(backend, *resolved, derived.span());
    sodium_memzero(&*resolved, sizeof *resolved);

    const std::span<const std::uint8_t, CIPHER_KEY_BYTES> cipher_key = derived.span();
    if (backend == Backend::Aes256Gcm) {
        return Veilmark(Payload(std::in_place_type<AesGcmKey>, AesGcmKey::prepare(cipher_key)));
    }
    return Veilmark(Payload(std::in_place_type<XChaChaKey>, cipher_key));
}

Backend Veilmark::backend() const noexcept {
    return std::holds_alternative<AesGcmKey>(payload_) ? Backend::Aes256Gcm : Backend::XChaCha20Poly1305;
}

std::expected<std::string, VeilmarkError> Veilmark::encrypt(ByteView data, std::optional<std::uint64_t> expires_at,
                                                            std::optional<std::string_view> purpose,
                                                            RandomSource random) const {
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

    std::string token;
    const auto sealed = std::visit(
        [&](const auto& payload) { return seal_into(payload, data, context, random, token); }, payload_);
    if (!sealed) {
        return std::unexpected(sealed.error());
    }
    return token;
}

std::expected<Bytes, VeilmarkError> Veilmark::decrypt_for_at(std::string_view token, std::string_view purpose,
                                                             std::uint64_t now) const {
    const auto pieces = read_token(token);
    if (!pieces) {
        return std::unexpected(pieces.error());
    }
    // Authenticity first: nothing in the context record is believed before this.
    auto plaintext = std::visit([&](const auto& payload) { return open_pieces(payload, *pieces); }, payload_);
    if (!plaintext) {
        return std::unexpected(plaintext.error());
    }
    // From here a refusal drops the plaintext without wiping it: like every
    // Bytes buffer it holds data the caller chose to seal, never key material.
    const auto context = aad::from_bytes(pieces->context);
    if (!context) {
        return std::unexpected(VeilmarkError::InvalidToken);
    }
    // Purposes are not secret: an ordinary comparison is enough.
    if (context->purpose != purpose) {
        return std::unexpected(VeilmarkError::PurposeMismatch);
    }
    // Valid through second E - 1. With E = 0 the subtraction wraps to the
    // largest time, so a token without expiry never expires.
    const std::uint64_t last_valid = context->expires_at - 1;
    if (last_valid < now) {
        return std::unexpected(VeilmarkError::TokenExpired);
    }
    if (!utf8::is_valid(*plaintext)) {
        return std::unexpected(VeilmarkError::InvalidUtf8);
    }
    return std::move(*plaintext);
}

}  // namespace veilmark
