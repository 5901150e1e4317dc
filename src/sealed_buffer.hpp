// The one-buffer discipline both AEAD backends share: a seal draws the nonce,
// copies the plaintext into one buffer of n + TAG_BYTES and seals it in place;
// an open copies the sealed input once and opens that copy in place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "bytes.hpp"
#include "error.hpp"
#include "limits.hpp"
#include "random_source.hpp"

namespace veilmark {

template <std::size_t NonceBytes>
struct SealedWith {
    std::array<std::uint8_t, NonceBytes> nonce;
    // Ciphertext followed by the tag: plaintext length + TAG_BYTES.
    Bytes sealed;
};

// `seal_in_place(text, tag, nonce)` encrypts `text` in place and writes the
// tag (the backend's seal_in_place, which throws InternalFailure past the
// cipher's limits). The nonce is drawn first, so a failing source costs no
// allocation.
template <std::size_t NonceBytes, typename SealInPlace>
[[nodiscard]] std::expected<SealedWith<NonceBytes>, VeilmarkError> seal_into_new_buffer(
    ByteView plaintext, RandomSource random, SealInPlace seal_in_place) {
    SealedWith<NonceBytes> out{};
    if (!random(out.nonce)) {
        return std::unexpected(VeilmarkError::RandomnessUnavailable);
    }
    const std::size_t n = plaintext.size();
    out.sealed.reserve(n + TAG_BYTES);
    out.sealed.assign(plaintext.begin(), plaintext.end());
    out.sealed.resize(n + TAG_BYTES);
    seal_in_place(std::span(out.sealed.data(), n),
                  std::span<std::uint8_t, TAG_BYTES>(out.sealed.data() + n, TAG_BYTES), out.nonce);
    return out;
}

// `open_in_place(text, tag)` verifies and decrypts `text` in place, wiping it
// and returning false on failure. Result: the plaintext, or DataModified
// with nothing returned.
template <typename OpenInPlace>
[[nodiscard]] std::expected<Bytes, VeilmarkError> open_into_new_buffer(ByteView sealed,
                                                                      OpenInPlace open_in_place) {
    // A too-short input never costs an allocation.
    if (sealed.size() < TAG_BYTES) {
        return std::unexpected(VeilmarkError::DataModified);
    }
    const std::size_t n = sealed.size() - TAG_BYTES;
    Bytes text(sealed.begin(), sealed.end());
    const std::span<const std::uint8_t, TAG_BYTES> tag(text.data() + n, TAG_BYTES);
    if (!open_in_place(std::span(text.data(), n), tag)) {
        return std::unexpected(VeilmarkError::DataModified);
    }
    text.resize(n);
    return text;
}

}  // namespace veilmark
