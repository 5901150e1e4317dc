#include "key_material.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sodium.h>

#include "bytes.hpp"
#include "utf8.hpp"

namespace veilmark {
namespace {

constexpr Key MAX_KEY = ~Key{0};
constexpr unsigned DECIMAL_BASE = 10;
constexpr std::size_t MAX_LABEL_BYTES = std::max(AES_KEY_LABEL.size(), XCHACHA_KEY_LABEL.size());

[[nodiscard]] constexpr std::string_view label_of(Backend backend) noexcept {
    return backend == Backend::Aes256Gcm ? AES_KEY_LABEL : XCHACHA_KEY_LABEL;
}

// Wipes a std::string's bytes when the scope ends, on every path out.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& text) noexcept : text_(text) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { sodium_memzero(text_.data(), text_.size()); }

private:
    std::string& text_;
};

}  // namespace

std::expected<Key, VeilmarkError> parse_decimal_key(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    // Covers "" and "+"; "-" and every other sign or prefix fail as non-digits.
    if (text.empty()) {
        return std::unexpected(VeilmarkError::KeyEnvInvalid);
    }
    Key value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::unexpected(VeilmarkError::KeyEnvInvalid);
        }
        const auto digit = static_cast<unsigned>(c - '0');
        if (value > (MAX_KEY - digit) / DECIMAL_BASE) {
            return std::unexpected(VeilmarkError::KeyEnvInvalid);
        }
        value = value * DECIMAL_BASE + digit;
    }
    return value;
}

std::expected<Key, VeilmarkError> read_key_env(std::string_view name) {
    // getenv needs a terminated name, and a name with a NUL inside would be
    // looked up cut short.
    if (name.find('\0') != std::string_view::npos) {
        return std::unexpected(VeilmarkError::KeyEnvInvalid);
    }
    const std::string c_name(name);  // not secret: never wiped

    // glibc's getenv takes no lock: setenv, putenv and unsetenv serialise only
    // among themselves, and a setenv that adds a variable may reallocate the
    // array getenv is scanning. Being attached to the interpreter does not
    // exclude that on the free-threaded build, where os.environ writes (which
    // call setenv/unsetenv) may run in another thread at the same moment. So
    // the lookup is done once, its bytes are copied at once and the pointer
    // is never kept; a process that edits its environment from one thread
    // while constructing engines in another has the same exposure as any
    // other getenv caller.
    std::string value;
    const WipeOnExit wipe(value);
    {
        const char* found = std::getenv(c_name.c_str());
        if (found == nullptr) {
            return std::unexpected(VeilmarkError::KeyEnvInvalid);
        }
        value.assign(found, std::strlen(found));
    }

    if (!utf8::is_valid(as_bytes(value))) {
        return std::unexpected(VeilmarkError::KeyEnvInvalid);
    }
    return parse_decimal_key(value);
}

void derive_key(Backend backend, Key key, std::span<std::uint8_t, CIPHER_KEY_BYTES> out) noexcept {
    const std::string_view label = label_of(backend);
    std::array<std::uint8_t, KEY_BYTES + MAX_LABEL_BYTES> message{};
    for (std::size_t i = 0; i < KEY_BYTES; ++i) {
        const auto shift = 8 * (KEY_BYTES - 1 - i);
        message[i] = static_cast<std::uint8_t>(key >> shift);
    }
    std::memcpy(message.data() + KEY_BYTES, label.data(), label.size());
    // Hashed straight into `out`: there is no intermediate digest to wipe.
    crypto_hash_sha256(out.data(), message.data(), KEY_BYTES + label.size());
    sodium_memzero(message.data(), message.size());
}

}  // namespace veilmark
