// XChaCha20-Poly1305 (AEAD_XChaCha20_Poly1305): 24-byte random nonce,
// 16-byte Poly1305 tag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "veilmark/bytes.hpp"
#include "veilmark/limits.hpp"
#include "veilmark/secret.hpp"

namespace veilmark::xchacha_backend {

// The nonce, fresh for every seal; long enough to be drawn at random.
inline constexpr std::size_t NONCE_BYTES = 24;
using Nonce = std::array<std::uint8_t, NONCE_BYTES>;
// The longest text the construction seals, as the library bounds it.
inline constexpr std::size_t MAX_TEXT_BYTES = SIZE_MAX - TAG_BYTES;

// Which implementation runs a key: our AVX-512 IFMA, AVX-512VL or AVX2
// kernels (chacha_poly.hpp), or libsodium's code. All give identical
// results. On the AVX2 path, texts longer than 768 bytes go to libsodium,
// which is faster there.
enum class XChaChaPath : std::uint8_t { Avx512ifma, Avx512vl, Avx2, Library };

// The engine's 32 derived-key bytes, held inline in a Secret (wiped when
// released, move-only, and a moved-from key is wiped), and the path that runs
// them.
class XChaChaKey {
public:
    // A key on native_path(). Safe to call concurrently.
    explicit XChaChaKey(std::span<const std::uint8_t, CIPHER_KEY_BYTES> key) noexcept
        : bytes_(key), path_(native_path()) {}

    // A key on `path`; throws InternalFailure where !runs_here(path). Tests
    // use it to run every path this processor has.
    XChaChaKey(std::span<const std::uint8_t, CIPHER_KEY_BYTES> key, XChaChaPath path);

    // The fastest path this processor runs, from the engine's one CPU
    // detection (cpu_features.hpp): fixed for the process. Safe to call
    // concurrently.
    [[nodiscard]] static XChaChaPath native_path() noexcept;

    // Whether this processor runs `path`. Safe to call concurrently.
    [[nodiscard]] static bool runs_here(XChaChaPath path) noexcept;

    [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.bytes().data(); }
    [[nodiscard]] XChaChaPath path() const noexcept { return path_; }

private:
    Secret<CIPHER_KEY_BYTES> bytes_;
    XChaChaPath path_;
};

// As aes_backend::seal, under XChaCha20-Poly1305.
[[nodiscard]] bool seal(const XChaChaKey& key, const Nonce& nonce, std::span<std::uint8_t> text,
                        std::span<std::uint8_t, TAG_BYTES> tag, ByteView aad) noexcept;

// As aes_backend::open, under XChaCha20-Poly1305; here, on every path, the
// Poly1305 tag is checked before a single byte is decrypted, so a refused
// text is still the ciphertext.
[[nodiscard]] bool open(const XChaChaKey& key, const Nonce& nonce, std::span<std::uint8_t> text,
                        std::span<const std::uint8_t, TAG_BYTES> tag, ByteView aad) noexcept;

}  // namespace veilmark::xchacha_backend
