#include "aead/xchacha_backend.hpp"

#include <cstddef>

#include <sodium.h>

#include "aead/chacha_poly.hpp"
#include "platform/cpu_features.hpp"
#include "platform/declassify.hpp"
#include "veilmark/error.hpp"

namespace veilmark::xchacha_backend {

static_assert(NONCE_BYTES == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(MAX_TEXT_BYTES == crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX);
static_assert(TAG_BYTES == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(CIPHER_KEY_BYTES == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(NONCE_BYTES == chacha_poly::XNONCE_BYTES);
static_assert(TAG_BYTES == chacha_poly::MAC_BYTES);
static_assert(CIPHER_KEY_BYTES == chacha_poly::KEY_BYTES);

namespace {

// On AVX2 alone our kernels are the faster only for shorter texts: past
// this, libsodium's eight-block AVX2 ChaCha20 wins (our time over
// libsodium's, seal, with our eight-lane Poly1305: 0.60x at 64 B, 0.93x at
// 768 B, 1.03x at 1 KiB, 1.08x at 16 KiB; before it 0.97x, 1.11x and 1.26x
// at the longer three). The AVX-512 tiers are ahead at every length.
constexpr std::size_t AVX2_LONGEST_TEXT = 768;

// Our kernels for a text of n bytes on `path`, or null for libsodium's.
[[nodiscard]] const chacha_poly::Kernels* kernels(XChaChaPath path, std::size_t n) noexcept {
    switch (path) {
        case XChaChaPath::Avx512ifma:
            return &chacha_poly::AVX512IFMA;
        case XChaChaPath::Avx512vl:
            return &chacha_poly::AVX512VL;
        case XChaChaPath::Avx2:
            return n <= AVX2_LONGEST_TEXT ? &chacha_poly::AVX2 : nullptr;
        case XChaChaPath::Library:
            break;
    }
    return nullptr;
}

}  // namespace

XChaChaPath XChaChaKey::native_path() noexcept {
    // cpu:: is computed once per process, so every key of a process gets
    // the same path.
    if (cpu::avx512ifma) {
        return XChaChaPath::Avx512ifma;
    }
    if (cpu::avx512vl) {
        return XChaChaPath::Avx512vl;
    }
    return cpu::avx2 ? XChaChaPath::Avx2 : XChaChaPath::Library;
}

bool XChaChaKey::runs_here(XChaChaPath path) noexcept {
    switch (path) {
        case XChaChaPath::Avx512ifma:
            return cpu::avx512ifma;
        case XChaChaPath::Avx512vl:
            return cpu::avx512vl;
        case XChaChaPath::Avx2:
            return cpu::avx2;
        case XChaChaPath::Library:
            return true;
    }
    return false;
}

XChaChaKey::XChaChaKey(std::span<const std::uint8_t, CIPHER_KEY_BYTES> key, XChaChaPath path)
    : bytes_(key), path_(path) {
    if (!runs_here(path)) {
        throw InternalFailure("an XChaCha20-Poly1305 path is forced only where the processor runs it");
    }
}

bool seal(const XChaChaKey& key, const Nonce& nonce, std::span<std::uint8_t> text,
          std::span<std::uint8_t, TAG_BYTES> tag, ByteView aad) noexcept {
    if (const auto* k = kernels(key.path(), text.size())) {
        k->seal(text.data(), text.size(), tag.data(), aad.data(), aad.size(), nonce.data(), key.data());
        return true;
    }
    // libsodium wipes the HChaCha20 subkey, the Poly1305 one-time key and the
    // MAC state before returning, here and when opening.
    return crypto_aead_xchacha20poly1305_ietf_encrypt_detached(text.data(), tag.data(), nullptr, text.data(),
                                                               text.size(), aad.data(), aad.size(), nullptr,
                                                               nonce.data(), key.data()) == 0;
}

bool open(const XChaChaKey& key, const Nonce& nonce, std::span<std::uint8_t> text,
          std::span<const std::uint8_t, TAG_BYTES> tag, ByteView aad) noexcept {
    if (const auto* k = kernels(key.path(), text.size())) {
        // The kernel declassifies its verdict itself and leaves a refused
        // text as it was.
        return k->open(text.data(), text.size(), tag.data(), aad.data(), aad.size(), nonce.data(), key.data());
    }
    // The verdict is the one secret-derived value acted on: libsodium
    // branches on it inside, and may hand it back still derived from the tag.
    int verdict = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
        text.data(), nullptr, text.data(), text.size(), tag.data(), aad.data(), aad.size(), nonce.data(),
        key.data());
    declassify(verdict);
    return verdict == 0;
}

}  // namespace veilmark::xchacha_backend
