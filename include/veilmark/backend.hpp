// The AEAD constructions an engine can be made for, as callers name them.
#pragma once

#include <array>
#include <cstdint>

namespace veilmark {

// The AEAD construction of an engine. The numbers are the Python members'.
enum class Backend : std::uint8_t {
    Aes256Gcm = 0,
    XChaCha20Poly1305 = 1,
};

// The name of each backend's Python member (Backend.<name>), in the order
// of their numbers.
struct BackendName {
    Backend backend;
    const char* member;  // NUL-terminated, for the interpreter's C API
};

inline constexpr std::array<BackendName, 2> BACKEND_NAMES{{
    {Backend::Aes256Gcm, "AES256_GCM"},
    {Backend::XChaCha20Poly1305, "XCHACHA20_POLY1305"},
}};

// Each backend's number is its place in BACKEND_NAMES.
static_assert([] {
    for (std::size_t i = 0; i < BACKEND_NAMES.size(); ++i) {
        if (static_cast<std::size_t>(BACKEND_NAMES[i].backend) != i) {
            return false;
        }
    }
    return true;
}());

}  // namespace veilmark
