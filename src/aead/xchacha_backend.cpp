#include "aead/xchacha_backend.hpp"

#include <cstddef>

#include <sodium.h>

#include "aead/in_place.hpp"
#include "platform/declassify.hpp"
#include "veilmark/wipe.hpp"

namespace veilmark::xchacha_backend {

static_assert(XCHACHA_NONCE_BYTES == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(TAG_BYTES == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(CIPHER_KEY_BYTES == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

void seal_in_place(const XChaChaKey& key, const Nonce& nonce, std::span<std::uint8_t> text,
                   std::span<std::uint8_t, TAG_BYTES> tag, ByteView aad) {
    // Checked here because the library aborts rather than fails past it.
    if (text.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
        throw InternalFailure(aead::CIPHER_LIMITS_FAILURE);
    }
    std::uint8_t spare = 0;
    std::uint8_t* bytes = aead::cipher_text(text, spare);
    // libsodium wipes the HChaCha20 subkey, the Poly1305 one-time key and the
    // MAC state before returning, here and when opening.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(bytes, tag.data(), nullptr, bytes, text.size(),
                                                            aad.data(), aad.size(), nullptr, nonce.data(),
                                                            key.data()) != 0) {
        throw InternalFailure(aead::CIPHER_LIMITS_FAILURE);
    }
}

bool open_in_place(const XChaChaKey& key, const Nonce& nonce, std::span<std::uint8_t> text,
                   std::span<const std::uint8_t, TAG_BYTES> tag, ByteView aad) noexcept {
    if (text.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
        return false;
    }
    std::uint8_t spare = 0;
    std::uint8_t* bytes = aead::cipher_text(text, spare);
    // Poly1305 is checked over the ciphertext before any byte is decrypted,
    // so a refused text is still ciphertext; it is wiped all the same, as a
    // refused AES-256-GCM text is.
    // The verdict is the one secret-derived value acted on: libsodium
    // branches on it inside, and may hand it back still derived from the tag.
    int verdict = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
        bytes, nullptr, bytes, text.size(), tag.data(), aad.data(), aad.size(), nonce.data(), key.data());
    declassify(verdict);
    if (verdict != 0) {
        wipe(bytes, text.size());
        return false;
    }
    return true;
}

}  // namespace veilmark::xchacha_backend
