// Byte-string vocabulary shared by the engine.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace veilmark {

// An owned byte string. Buffers of this type are not wiped when released:
// they hold plaintext, ciphertext, nonces or context records, never keys.
using Bytes = std::vector<std::uint8_t>;

// A borrowed byte string.
using ByteView = std::span<const std::uint8_t>;

[[nodiscard]] inline ByteView as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

[[nodiscard]] inline std::string_view as_text(ByteView bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace veilmark
