// AES-256-GCM (NIST SP 800-38D): 12-byte random nonce, full 16-byte tag.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "veilmark/bytes.hpp"
#include "veilmark/error.hpp"
#include "veilmark/limits.hpp"

namespace veilmark::aes_backend {

using Nonce = std::array<std::uint8_t, AES_NONCE_BYTES>;

// Which implementation runs a key: AES-NI with PCLMULQDQ, or the constant-time
// bitsliced software path. Both give identical results.
enum class AesPath : std::uint8_t { Hardware, Software };

// The prepared cipher state of one key: AES-256 round keys and the GHASH key,
// computed once and only read afterwards, so any number of threads may use
// one AesGcmKey at once. Wiped when released. Move-only.
class AesGcmKey {
public:
    // Prepares the state on the path this processor supports, native_path().
    // Throws std::bad_alloc. Safe to call concurrently.
    [[nodiscard]] static AesGcmKey prepare(std::span<const std::uint8_t, CIPHER_KEY_BYTES> key);

    // Prepares the state on `path`; Hardware only where native_path() is
    // Hardware. Tests use it to run the software path on any processor.
    [[nodiscard]] static AesGcmKey prepare(std::span<const std::uint8_t, CIPHER_KEY_BYTES> key, AesPath path);

    // The path this processor supports, as libsodium detected it at
    // initialisation. Safe to call concurrently.
    [[nodiscard]] static AesPath native_path() noexcept;

    AesGcmKey(AesGcmKey&&) noexcept = default;
    AesGcmKey& operator=(AesGcmKey&&) noexcept = default;
    ~AesGcmKey();

    struct State;
    [[nodiscard]] const State& state() const noexcept { return *state_; }

private:
    struct Release {
        void operator()(State* state) const noexcept;
    };
    explicit AesGcmKey(std::unique_ptr<State, Release> state) noexcept : state_(std::move(state)) {}

    std::unique_ptr<State, Release> state_;
};

// Encrypts `text` in place under `nonce` (fresh for every seal) and writes
// the tag, allocating nothing. Throws
// InternalFailure for a text beyond the cipher's limit (far above
// MAX_PLAINTEXT_BYTES). Safe to call concurrently.
void seal_in_place(const AesGcmKey& cipher, const Nonce& nonce, std::span<std::uint8_t> text,
                   std::span<std::uint8_t, TAG_BYTES> tag, ByteView aad);

// Verifies `tag` for `text` (the ciphertext) in constant time, then leaves
// the plaintext in `text`, allocating nothing. False for DataModified (any
// change to key, nonce, aad, ciphertext or tag, or a text beyond the
// cipher's limit); `text` is then wiped, so no unverified plaintext leaves
// (libsodium's AES-NI code decrypts while it hashes and compares the tag at
// the end). Safe to call concurrently.
[[nodiscard]] bool open_in_place(const AesGcmKey& cipher, const Nonce& nonce, std::span<std::uint8_t> text,
                                 std::span<const std::uint8_t, TAG_BYTES> tag, ByteView aad) noexcept;

}  // namespace veilmark::aes_backend
