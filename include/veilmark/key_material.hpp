// The key, its decimal form in the environment, and derivation of each
// backend's cipher key.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "veilmark/backend.hpp"
#include "veilmark/bytes.hpp"
#include "veilmark/error.hpp"
#include "veilmark/limits.hpp"
#include "veilmark/secret.hpp"

namespace veilmark {

// A 128-bit unsigned key as its 16 bytes, most significant first; every
// value is valid. Wiped when released; pass it by reference.
using Key = Secret<KEY_BYTES>;

// Where Veilmark::create looks up the variable that key_env names. The
// Python binding reads the interpreter's own environment mapping, which is
// safe against threads that change the environment at the same time.
class KeyEnvironment {
public:
    // The bytes of the variable `name` (which holds no NUL byte), or nothing
    // when it is not set; the view stays valid as long as this object. May
    // throw (std::bad_alloc, or an exception of the caller's own that
    // abandons the call).
    [[nodiscard]] virtual std::optional<ByteView> find(std::string_view name) = 0;

protected:
    KeyEnvironment() = default;
    KeyEnvironment(const KeyEnvironment&) = default;
    KeyEnvironment& operator=(const KeyEnvironment&) = default;
    ~KeyEnvironment() = default;
};

// Parses unsigned decimal text into `out`: one optional leading "+", then one
// or more ASCII digits, any number of leading zeros, value at most 2^128 - 1.
// Anything else is KeyEnvInvalid, and `out` is then zero. The digits are
// accumulated in `out` itself, so no other copy of the key is made. Pure;
// safe to call concurrently on distinct outputs.
[[nodiscard]] std::expected<void, VeilmarkError> parse_decimal_key(std::string_view text, Key& out) noexcept;

// Looks the variable `name` up in `environment` once and parses its value
// into `out` as above. A name with a NUL byte (never looked up), an unset
// variable, or a value that is not a decimal key (an empty one, one that is
// not UTF-8) is KeyEnvInvalid, with `out` zero. Throws what the environment
// throws. Safe to call concurrently if `environment` is.
[[nodiscard]] std::expected<void, VeilmarkError> read_key_env(std::string_view name,
                                                              KeyEnvironment& environment, Key& out);

// SHA-256 of the key's 16 bytes followed by the backend's label (the backend
// table's KEY_LABEL), written to `out`. The message buffer is wiped. Throws
// InternalFailure for a value that names no backend. Safe to call concurrently.
void derive_key(Backend backend, const Key& key, std::span<std::uint8_t, CIPHER_KEY_BYTES> out);

}  // namespace veilmark
