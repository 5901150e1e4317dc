// The integer key, its decimal form in the environment, and derivation of
// each backend's cipher key.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "error.hpp"
#include "limits.hpp"

namespace veilmark {

// The AEAD construction of an engine. The numbers are the Python members'.
enum class Backend : std::uint8_t {
    Aes256Gcm = 0,
    XChaCha20Poly1305 = 1,
};

// A 128-bit unsigned key; every value is valid.
__extension__ using Key = unsigned __int128;

inline constexpr std::string_view AES_KEY_LABEL = "aes256gcm";
inline constexpr std::string_view XCHACHA_KEY_LABEL = "xchacha20poly1305";

// Parses unsigned decimal text: one optional leading "+", then one or more
// ASCII digits, any number of leading zeros, value at most 2^128 - 1.
// Anything else is KeyEnvInvalid. Pure; safe to call concurrently.
[[nodiscard]] std::expected<Key, VeilmarkError> parse_decimal_key(std::string_view text) noexcept;

// Reads the environment variable `name` once and parses it as above. A name
// with a NUL byte, an unset variable or a value that is not UTF-8 is
// KeyEnvInvalid. The copy of the value is wiped before returning, on every
// path. Throws std::bad_alloc. Safe to call concurrently with itself, but
// not with a thread that changes the environment (getenv takes no lock).
[[nodiscard]] std::expected<Key, VeilmarkError> read_key_env(std::string_view name);

// SHA-256 of the key's 16 big-endian bytes followed by the backend's label,
// written to `out`. Temporary copies are wiped. Safe to call concurrently.
void derive_key(Backend backend, Key key, std::span<std::uint8_t, CIPHER_KEY_BYTES> out) noexcept;

}  // namespace veilmark
