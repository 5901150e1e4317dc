// Our XChaCha20-Poly1305 and ChaCha20-Poly1305 kernels, on every tier this
// processor runs, against libsodium: the same ciphertext and tag when
// sealing, the same plaintext when opening, and, with one bit flipped
// anywhere in the ciphertext, tag, associated data or nonce, a refusal that
// leaves the text untouched. Input: key (32), nonce (24), the associated
// data's length (2 bytes, mod 301), the bit to flip (4 bytes), then the
// associated data and the text (up to 20,000 bytes).
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "aead/chacha_poly.hpp"
#include "platform/cpu_features.hpp"
#include "reference.hpp"

namespace {

constexpr std::size_t MAX_AAD = 300;
constexpr std::size_t MAX_TEXT = 20000;
constexpr std::size_t HEADER = 32 + 24 + 2 + 4;

using veilmark::chacha_poly::Kernels;

std::vector<const Kernels*> tiers() {
    std::vector<const Kernels*> out;
    if (veilmark::cpu::avx512ifma) {
        out.push_back(&veilmark::chacha_poly::AVX512IFMA);
    }
    if (veilmark::cpu::avx512vl) {
        out.push_back(&veilmark::chacha_poly::AVX512VL);
    }
    if (veilmark::cpu::avx2) {
        out.push_back(&veilmark::chacha_poly::AVX2);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzref::check(sodium_init() >= 0, "sodium_init");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using fuzzref::check;
    static const std::vector<const Kernels*> kernels = tiers();
    if (size < HEADER) {
        return 0;
    }
    const std::uint8_t* key = data;
    const std::uint8_t* nonce = data + 32;
    const std::size_t aad_wanted =
        (static_cast<std::size_t>(data[56]) | (static_cast<std::size_t>(data[57]) << 8)) % (MAX_AAD + 1);
    std::uint32_t flip_selector = 0;
    std::memcpy(&flip_selector, data + 58, sizeof flip_selector);
    const std::size_t rest = size - HEADER;
    const std::size_t a = std::min(aad_wanted, rest);
    const std::size_t n = std::min(rest - a, MAX_TEXT);
    // Copies, so that a read past the end shows under ASan.
    const std::vector<std::uint8_t> aad(data + HEADER, data + HEADER + a);
    const std::vector<std::uint8_t> plaintext(data + HEADER + a, data + HEADER + a + n);

    std::vector<std::uint8_t> expected(n + 1);
    std::array<std::uint8_t, 16> expected_tag{};
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(expected.data(), expected_tag.data(), nullptr,
                                                        plaintext.data(), n, aad.data(), a, nullptr, nonce,
                                                        key);
    expected.resize(n);
    std::vector<std::uint8_t> expected_ietf(n + 1);
    std::array<std::uint8_t, 16> expected_ietf_tag{};
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(expected_ietf.data(), expected_ietf_tag.data(),
                                                       nullptr, plaintext.data(), n, aad.data(), a, nullptr,
                                                       nonce, key);
    expected_ietf.resize(n);

    // One bit of ciphertext || tag || aad || nonce, flipped in copies.
    const std::size_t bits = 8 * (n + 16 + a + 24);
    const std::size_t bit = flip_selector % bits;
    std::vector<std::uint8_t> bad_text = expected;
    std::array<std::uint8_t, 16> bad_tag = expected_tag;
    std::vector<std::uint8_t> bad_aad = aad;
    std::array<std::uint8_t, 24> bad_nonce{};
    std::memcpy(bad_nonce.data(), nonce, 24);
    const auto mask = static_cast<std::uint8_t>(1U << (bit % 8));
    std::size_t at = bit / 8;
    if (at < n) {
        bad_text[at] ^= mask;
    } else if ((at -= n) < 16) {
        bad_tag[at] ^= mask;
    } else if ((at -= 16) < a) {
        bad_aad[at] ^= mask;
    } else {
        bad_nonce[at - a] ^= mask;
    }
    {
        std::vector<std::uint8_t> text = bad_text;
        text.push_back(0);
        check(crypto_aead_xchacha20poly1305_ietf_decrypt_detached(text.data(), nullptr, text.data(), n,
                                                                  bad_tag.data(), bad_aad.data(), a,
                                                                  bad_nonce.data(), key) != 0,
              "libsodium opens a text with a flipped bit");
    }

    for (const Kernels* k : kernels) {
        std::vector<std::uint8_t> text = plaintext;
        std::array<std::uint8_t, 16> tag{};
        k->seal(text.data(), n, tag.data(), aad.data(), a, nonce, key);
        check(text == expected, "XChaCha20-Poly1305 ciphertext differs from libsodium's");
        check(tag == expected_tag, "XChaCha20-Poly1305 tag differs from libsodium's");
        check(k->open(text.data(), n, tag.data(), aad.data(), a, nonce, key), "a sealed text does not open");
        check(text == plaintext, "opening does not give the plaintext back");

        text = bad_text;
        check(!k->open(text.data(), n, bad_tag.data(), bad_aad.data(), a, bad_nonce.data(), key),
              "a text with a flipped bit opens");
        check(text == bad_text, "a refused open wrote to the text");

        text = plaintext;
        k->seal_ietf(text.data(), n, tag.data(), aad.data(), a, nonce, key);
        check(text == expected_ietf, "ChaCha20-Poly1305 ciphertext differs from libsodium's");
        check(tag == expected_ietf_tag, "ChaCha20-Poly1305 tag differs from libsodium's");
        check(k->open_ietf(text.data(), n, tag.data(), aad.data(), a, nonce, key) && text == plaintext,
              "ChaCha20-Poly1305 does not open what it sealed");
    }
    return 0;
}
