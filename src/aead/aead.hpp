// The backend table: everything the engine knows of each AEAD backend, in
// one place. An engine holds the prepared key of its backend in a Keyed<B>;
// the engine's code is written once over Aead<B>, and every dispatch on a
// Backend value goes through with_aead, whose switch the compiler checks for
// a missing case (-Werror=switch).
//
// Adding a backend: its Backend value and member name (backend.hpp), its
// construction in a file of its own, an Aead<> entry, a case in with_aead
// and an alternative in PreparedKey below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "aead/aes_backend.hpp"
#include "veilmark/backend.hpp"
#include "veilmark/bytes.hpp"
#include "veilmark/error.hpp"
#include "veilmark/limits.hpp"
#include "aead/xchacha_backend.hpp"

namespace veilmark::aead {

using CipherKey = std::span<const std::uint8_t, CIPHER_KEY_BYTES>;

// One entry per backend. Each gives:
//   NAME, KEY_LABEL    the construction's name; the label hashed after the key
//   Nonce              the nonce, NONCE_BYTES long, fresh for every seal
//   PreparedKey        the per-key state, made once by prepare()
//   seal_in_place      encrypts text in place and writes the tag
//   open_in_place      checks the tag in constant time, then decrypts in place;
//                      false (text wiped) when the tag does not verify
template <Backend B>
struct Aead;

template <>
struct Aead<Backend::Aes256Gcm> {
    static constexpr std::string_view NAME = "AES-256-GCM";
    static constexpr std::string_view KEY_LABEL = "aes256gcm";
    using Nonce = aes_backend::Nonce;
    using PreparedKey = aes_backend::AesGcmKey;
    static PreparedKey prepare(CipherKey key) { return PreparedKey::prepare(key); }
    static constexpr auto seal_in_place = &aes_backend::seal_in_place;
    static constexpr auto open_in_place = &aes_backend::open_in_place;
};

template <>
struct Aead<Backend::XChaCha20Poly1305> {
    static constexpr std::string_view NAME = "XChaCha20-Poly1305";
    static constexpr std::string_view KEY_LABEL = "xchacha20poly1305";
    using Nonce = xchacha_backend::Nonce;
    using PreparedKey = xchacha_backend::XChaChaKey;
    static PreparedKey prepare(CipherKey key) { return PreparedKey(key); }
    static constexpr auto seal_in_place = &xchacha_backend::seal_in_place;
    static constexpr auto open_in_place = &xchacha_backend::open_in_place;
};

// Runs `visit.template operator()<B>()` for the B that `backend` names.
template <typename Visit>
decltype(auto) with_aead(Backend backend, Visit&& visit) {
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
    switch (backend) {
        case Backend::Aes256Gcm:
            return std::forward<Visit>(visit).template operator()<Backend::Aes256Gcm>();
        case Backend::XChaCha20Poly1305:
            return std::forward<Visit>(visit).template operator()<Backend::XChaCha20Poly1305>();
    }
#pragma GCC diagnostic pop
    throw InternalFailure("a Backend value names a backend of the table");
}

// The prepared key of backend B, tagged with B so that code visiting a
// PreparedKey learns its backend too.
template <Backend B>
struct Keyed {
    typename Aead<B>::PreparedKey key;
};

// An engine's key: one alternative per backend.
using PreparedKey = std::variant<Keyed<Backend::Aes256Gcm>, Keyed<Backend::XChaCha20Poly1305>>;

// Every backend of BACKEND_NAMES has its alternative, in the same order.
static_assert(std::variant_size_v<PreparedKey> == BACKEND_NAMES.size());

// Room for the longest key label.
inline constexpr std::size_t MAX_KEY_LABEL_BYTES = 32;
static_assert(std::tuple_size_v<Aead<Backend::Aes256Gcm>::Nonce> <= MAX_NONCE_BYTES);
static_assert(std::tuple_size_v<Aead<Backend::XChaCha20Poly1305>::Nonce> <= MAX_NONCE_BYTES);
static_assert(Aead<Backend::Aes256Gcm>::KEY_LABEL.size() <= MAX_KEY_LABEL_BYTES);
static_assert(Aead<Backend::XChaCha20Poly1305>::KEY_LABEL.size() <= MAX_KEY_LABEL_BYTES);

// The key label of `backend`.
[[nodiscard]] inline std::string_view key_label(Backend backend) {
    return with_aead(backend, []<Backend B>() { return Aead<B>::KEY_LABEL; });
}

}  // namespace veilmark::aead
