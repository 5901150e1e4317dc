// What the constructions' in-place seal and open share.
#pragma once

#include <cstdint>
#include <span>

namespace veilmark::aead {

// The internal failure of a seal whose lengths the cipher refuses, which the
// engine's limits rule out.
inline constexpr const char* CIPHER_LIMITS_FAILURE = "bounded plaintext and AAD fit the cipher limits";

// The text as the cipher code is handed it: never a null pointer, not even
// for an empty text (whose span may hold none); `spare` stands in then.
[[nodiscard]] inline std::uint8_t* cipher_text(std::span<std::uint8_t> text, std::uint8_t& spare) noexcept {
    return text.empty() ? &spare : text.data();
}

}  // namespace veilmark::aead
