// Our ChaCha20-Poly1305 (RFC 8439) and XChaCha20-Poly1305 (HChaCha20, then
// RFC 8439's construction, as draft-irtf-cfrg-xchacha-03 defines it) for
// x86-64 vector units: one set of kernels per tier, each compiled for its
// instruction set in a file of its own (chacha_poly_avx2.cpp,
// chacha_poly_avx512.cpp, chacha_poly_avx512ifma.cpp, over the one source
// chacha_poly_kernel.inc). A tier
// may only run where cpu:: reports its features; xchacha_backend.cpp picks
// one per key. Tests, fuzzers and tools call every tier directly.
//
// Every function is safe to call concurrently on distinct outputs and
// allocates nothing. Byte pointers may be null only with a zero length. The
// 32-bit block counter is not checked: texts stay below 2^32 - 1 blocks
// (256 GiB), far above what the engine seals (the backend checks
// libsodium's limit first).
#pragma once

#include <cstddef>
#include <cstdint>

namespace veilmark::chacha_poly {

inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t HCHACHA_NONCE_BYTES = 16;
inline constexpr std::size_t IETF_NONCE_BYTES = 12;
inline constexpr std::size_t XNONCE_BYTES = 24;
inline constexpr std::size_t MAC_BYTES = 16;

struct Kernels {
    const char* name;

    // HChaCha20: writes the 32-byte subkey of `key` and a 16-byte nonce.
    void (*hchacha20)(std::uint8_t* out, const std::uint8_t* key, const std::uint8_t* nonce16) noexcept;

    // ChaCha20 (RFC 8439): out = in XOR the keystream of (key, 12-byte nonce)
    // from block `counter` on; `out` may be `in`.
    void (*chacha20_xor)(std::uint8_t* out, const std::uint8_t* in, std::size_t n, const std::uint8_t* key,
                         const std::uint8_t* nonce12, std::uint32_t counter) noexcept;

    // Poly1305 of `n` bytes under a 32-byte one-time key.
    void (*poly1305)(std::uint8_t* tag, const std::uint8_t* msg, std::size_t n,
                     const std::uint8_t* key) noexcept;

    // AEAD_CHACHA20_POLY1305 (12-byte nonce) and AEAD_XChaCha20_Poly1305
    // (24-byte nonce), in place: seal encrypts `text` and writes the tag;
    // open checks `tag` in constant time before it writes any byte of `text`,
    // decrypts and returns true, or returns false with `text` untouched.
    // Both wipe the subkey, the Poly1305 key and state, and buffered
    // keystream before they return.
    void (*seal_ietf)(std::uint8_t* text, std::size_t n, std::uint8_t* tag, const std::uint8_t* aad,
                      std::size_t aad_n, const std::uint8_t* nonce12, const std::uint8_t* key) noexcept;
    bool (*open_ietf)(std::uint8_t* text, std::size_t n, const std::uint8_t* tag, const std::uint8_t* aad,
                      std::size_t aad_n, const std::uint8_t* nonce12, const std::uint8_t* key) noexcept;
    void (*seal)(std::uint8_t* text, std::size_t n, std::uint8_t* tag, const std::uint8_t* aad,
                 std::size_t aad_n, const std::uint8_t* nonce24, const std::uint8_t* key) noexcept;
    bool (*open)(std::uint8_t* text, std::size_t n, const std::uint8_t* tag, const std::uint8_t* aad,
                 std::size_t aad_n, const std::uint8_t* nonce24, const std::uint8_t* key) noexcept;
};

// AVX2 (rotations by byte shuffles and shift pairs, two blocks per 256-bit
// register set, four blocks per step). Only where cpu::avx2.
extern const Kernels AVX2;

// AVX-512VL (vprold on 256-bit registers, 32 registers: eight blocks per
// step; sixteen blocks per step, one state word per 512-bit register, for
// long texts). Only where cpu::avx512vl.
extern const Kernels AVX512VL;

// AVX512VL's ChaCha20, with Poly1305's long runs on AVX-512 IFMA (52-bit
// multiply-adds, eight lanes). Only where cpu::avx512ifma.
extern const Kernels AVX512IFMA;

}  // namespace veilmark::chacha_poly
