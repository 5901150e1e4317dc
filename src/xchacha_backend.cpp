#include "xchacha_backend.hpp"

#include <algorithm>
#include <cstddef>

#include <sodium.h>

namespace veilmark::xchacha_backend {

static_assert(XCHACHA_NONCE_BYTES == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(TAG_BYTES == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(CIPHER_KEY_BYTES == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

XChaChaKey::XChaChaKey(std::span<const std::uint8_t, CIPHER_KEY_BYTES> key) noexcept : bytes_{} {
    std::copy(key.begin(), key.end(), bytes_.begin());
}

XChaChaKey::XChaChaKey(XChaChaKey&& other) noexcept : bytes_(other.bytes_) {
    sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

XChaChaKey& XChaChaKey::operator=(XChaChaKey&& other) noexcept {
    if (this != &other) {
        bytes_ = other.bytes_;
        sodium_memzero(other.bytes_.data(), other.bytes_.size());
    }
    return *this;
}

XChaChaKey::~XChaChaKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

std::expected<Sealed, VeilmarkError> encrypt(const XChaChaKey& key, ByteView plaintext, ByteView aad,
                                             RandomSource random) {
    Sealed out{};
    if (!random(out.nonce)) {
        return std::unexpected(VeilmarkError::RandomnessUnavailable);
    }
    // libsodium aborts the process on an over-long message instead of failing.
    if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
        throw InternalFailure("bounded plaintext and AAD fit the cipher limits");
    }
    const std::size_t n = plaintext.size();
    out.sealed.reserve(n + TAG_BYTES);
    out.sealed.assign(plaintext.begin(), plaintext.end());
    out.sealed.resize(n + TAG_BYTES);
    // libsodium wipes the HChaCha20 subkey, the Poly1305 one-time key and the
    // MAC state before returning, on this path and in decrypt.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
            out.sealed.data(), out.sealed.data() + n, nullptr, out.sealed.data(), n, aad.data(),
            aad.size(), nullptr, out.nonce.data(), key.data()) != 0) {
        throw InternalFailure("bounded plaintext and AAD fit the cipher limits");
    }
    return out;
}

std::expected<Bytes, VeilmarkError> decrypt(const XChaChaKey& key, const Nonce& nonce, ByteView sealed,
                                            ByteView aad) {
    if (sealed.size() < TAG_BYTES) {
        return std::unexpected(VeilmarkError::DataModified);
    }
    const std::size_t n = sealed.size() - TAG_BYTES;
    if (n > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
        return std::unexpected(VeilmarkError::DataModified);
    }
    Bytes text(sealed.begin(), sealed.end());
    // Poly1305 is checked over the ciphertext before any byte is decrypted.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(text.data(), nullptr, text.data(), n,
                                                            text.data() + n, aad.data(), aad.size(),
                                                            nonce.data(), key.data()) != 0) {
        return std::unexpected(VeilmarkError::DataModified);
    }
    text.resize(n);
    return text;
}

}  // namespace veilmark::xchacha_backend
