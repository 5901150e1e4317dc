// Constant-time check of the AEAD paths, run under valgrind's memcheck by
// tools/ct-check. Keys, plaintexts and the tags under verification are marked
// undefined; memcheck then reports any branch or memory address that depends
// on them. Ciphertexts and tags that a seal emits are public and are marked
// defined again before they are compared; an open's accept/refuse bit is the
// only secret-derived value declassified before a branch.
//
// `ct_check soft` checks the software AES-256-GCM path, `ct_check sodium` the
// libsodium paths, `ct_check` both; `ct_check --bench` skips the checks and
// prints the software path's speed.
#include "aes_soft.hpp"

#include <sodium.h>
#include <valgrind/memcheck.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using veilmark::AES_NONCE_BYTES;
using veilmark::CIPHER_KEY_BYTES;
using veilmark::TAG_BYTES;

constexpr std::size_t XCHACHA_NONCE_BYTES = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// Covers an empty message, partial and whole blocks, the first four-block
// batch boundary and a long message; AD lengths likewise.
constexpr std::array<std::size_t, 7> PLAINTEXT_LENGTHS = {0, 1, 16, 48, 49, 200, 16400};
constexpr std::array<std::size_t, 3> AD_LENGTHS = {0, 13, 265};

int failures = 0;

void secret(const void* p, std::size_t n) {
    VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}

void declassify(const void* p, std::size_t n) {
    VALGRIND_MAKE_MEM_DEFINED(p, n);
}

void expect(bool ok, const char* path, const char* what, std::size_t len) {
    if (!ok) {
        std::fprintf(stderr, "%s: %s (plaintext %zu bytes)\n", path, what, len);
        ++failures;
    }
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(seed + 131 * i + (i >> 8));
    }
    return out;
}

// Plaintext equality without branching on the plaintext: only the verdict is declassified.
bool same_secret(const Bytes& a, const Bytes& b) {
    int differ = a.size() == b.size() ? sodium_memcmp(a.data(), b.data(), a.size()) : -1;
    declassify(&differ, sizeof differ);
    return differ == 0;
}

// One seal/open round on some path: seal, the same ciphertext opened with the
// right tag, then with a tag that has one bit flipped.
template <typename Seal, typename Open>
void round_trip(const char* path, std::size_t pt_len, std::size_t ad_len, Seal seal, Open open) {
    Bytes pt = pattern(pt_len, 7);
    const Bytes ad = pattern(ad_len, 99);
    const Bytes expected_pt = pt;
    secret(pt.data(), pt.size());

    Bytes ct(pt_len);
    std::array<std::uint8_t, TAG_BYTES> tag{};
    seal(ct.data(), tag.data(), pt.data(), pt_len, ad.data(), ad_len);
    declassify(ct.data(), ct.size());
    declassify(tag.data(), tag.size());

    for (const bool tamper : {false, true}) {
        std::array<std::uint8_t, TAG_BYTES> presented = tag;
        presented[pt_len % TAG_BYTES] ^= tamper ? 0x10 : 0x00;
        secret(presented.data(), presented.size());
        Bytes out(pt_len);
        bool accepted = open(out.data(), ct.data(), pt_len, presented.data(), ad.data(), ad_len);
        declassify(&accepted, sizeof accepted);
        expect(accepted != tamper, path, tamper ? "accepted a modified tag" : "refused its own tag",
               pt_len);
        if (accepted) {
            expect(same_secret(out, expected_pt), path, "opened to the wrong plaintext", pt_len);
        }
    }
}

void check_soft() {
    Bytes key = pattern(CIPHER_KEY_BYTES, 1);
    const Bytes nonce = pattern(AES_NONCE_BYTES, 2);
    secret(key.data(), key.size());
    const auto state = std::make_unique<veilmark::aes_soft::State>();
    veilmark::aes_soft::prepare(*state,
                                std::span<const std::uint8_t, CIPHER_KEY_BYTES>(key.data(), key.size()));
    for (std::size_t pt_len : PLAINTEXT_LENGTHS) {
        for (std::size_t ad_len : AD_LENGTHS) {
            round_trip(
                "software AES-256-GCM", pt_len, ad_len,
                [&](std::uint8_t* c, std::uint8_t* t, const std::uint8_t* m, std::size_t n,
                    const std::uint8_t* a, std::size_t a_len) {
                    veilmark::aes_soft::encrypt_detached(*state, c, t, m, n, a, a_len, nonce.data());
                },
                [&](std::uint8_t* m, const std::uint8_t* c, std::size_t n, const std::uint8_t* t,
                    const std::uint8_t* a, std::size_t a_len) {
                    return veilmark::aes_soft::decrypt_detached(*state, m, c, n, t, a, a_len,
                                                                nonce.data());
                });
        }
    }
    veilmark::aes_soft::wipe(*state);
    std::printf("software AES-256-GCM: checked\n");
}

void check_sodium_aesgcm() {
    if (crypto_aead_aes256gcm_is_available() == 0) {
        std::printf("libsodium AES-256-GCM: skipped (no AES-NI + PCLMULQDQ here)\n");
        return;
    }
    Bytes key = pattern(CIPHER_KEY_BYTES, 3);
    const Bytes nonce = pattern(AES_NONCE_BYTES, 4);
    secret(key.data(), key.size());
    auto* ctx = static_cast<crypto_aead_aes256gcm_state*>(
        sodium_malloc(sizeof(crypto_aead_aes256gcm_state)));
    crypto_aead_aes256gcm_beforenm(ctx, key.data());
    for (std::size_t pt_len : PLAINTEXT_LENGTHS) {
        for (std::size_t ad_len : AD_LENGTHS) {
            round_trip(
                "libsodium AES-256-GCM", pt_len, ad_len,
                [&](std::uint8_t* c, std::uint8_t* t, const std::uint8_t* m, std::size_t n,
                    const std::uint8_t* a, std::size_t a_len) {
                    crypto_aead_aes256gcm_encrypt_detached_afternm(c, t, nullptr, m, n, a, a_len,
                                                                   nullptr, nonce.data(), ctx);
                },
                [&](std::uint8_t* m, const std::uint8_t* c, std::size_t n, const std::uint8_t* t,
                    const std::uint8_t* a, std::size_t a_len) {
                    return crypto_aead_aes256gcm_decrypt_detached_afternm(
                               m, nullptr, c, n, t, a, a_len, nonce.data(), ctx) == 0;
                });
        }
    }
    sodium_free(ctx);
    std::printf("libsodium AES-256-GCM: checked\n");
}

void check_sodium_xchacha() {
    Bytes key = pattern(crypto_aead_xchacha20poly1305_ietf_KEYBYTES, 5);
    const Bytes nonce = pattern(XCHACHA_NONCE_BYTES, 6);
    secret(key.data(), key.size());
    for (std::size_t pt_len : PLAINTEXT_LENGTHS) {
        for (std::size_t ad_len : AD_LENGTHS) {
            round_trip(
                "libsodium XChaCha20-Poly1305", pt_len, ad_len,
                [&](std::uint8_t* c, std::uint8_t* t, const std::uint8_t* m, std::size_t n,
                    const std::uint8_t* a, std::size_t a_len) {
                    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
                        c, t, nullptr, m, n, a, a_len, nullptr, nonce.data(), key.data());
                },
                [&](std::uint8_t* m, const std::uint8_t* c, std::size_t n, const std::uint8_t* t,
                    const std::uint8_t* a, std::size_t a_len) {
                    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                               m, nullptr, c, n, t, a, a_len, nonce.data(), key.data()) == 0;
                });
        }
    }
    std::printf("libsodium XChaCha20-Poly1305: checked\n");
}

// Cross-check outside valgrind's view of secrets: the software seal must equal
// libsodium's where both exist (ciphertexts here are public).
void check_agreement() {
    if (crypto_aead_aes256gcm_is_available() == 0) {
        return;
    }
    const Bytes key = pattern(CIPHER_KEY_BYTES, 8);
    const Bytes nonce = pattern(AES_NONCE_BYTES, 9);
    const auto state = std::make_unique<veilmark::aes_soft::State>();
    veilmark::aes_soft::prepare(*state,
                                std::span<const std::uint8_t, CIPHER_KEY_BYTES>(key.data(), key.size()));
    for (std::size_t pt_len : PLAINTEXT_LENGTHS) {
        const Bytes pt = pattern(pt_len, 10);
        const Bytes ad = pattern(AD_LENGTHS.back(), 11);
        Bytes soft(pt_len + TAG_BYTES);
        Bytes hard(pt_len + TAG_BYTES);
        veilmark::aes_soft::encrypt_detached(*state, soft.data(), soft.data() + pt_len, pt.data(),
                                             pt_len, ad.data(), ad.size(), nonce.data());
        crypto_aead_aes256gcm_encrypt_detached(hard.data(), hard.data() + pt_len, nullptr,
                                               pt.data(), pt_len, ad.data(), ad.size(), nullptr,
                                               nonce.data(), key.data());
        expect(soft == hard, "software AES-256-GCM", "differs from libsodium", pt_len);
    }
    veilmark::aes_soft::wipe(*state);
}

template <typename F>
double best_seconds(int repeats, F f) {
    double best = 1e9;
    for (int r = 0; r < 5; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < repeats; ++i) {
            f();
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

void bench() {
    const Bytes key = pattern(CIPHER_KEY_BYTES, 12);
    const Bytes nonce = pattern(AES_NONCE_BYTES, 13);
    const auto state = std::make_unique<veilmark::aes_soft::State>();
    const auto span_key = std::span<const std::uint8_t, CIPHER_KEY_BYTES>(key.data(), key.size());
    Bytes buffer(16384);
    std::array<std::uint8_t, TAG_BYTES> tag{};

    constexpr int PREPARES = 2000;
    const double prepare_s =
        best_seconds(PREPARES, [&] { veilmark::aes_soft::prepare(*state, span_key); });
    constexpr int LONG = 400;
    const double long_s = best_seconds(LONG, [&] {
        veilmark::aes_soft::encrypt_detached(*state, buffer.data(), tag.data(), buffer.data(),
                                             buffer.size(), nullptr, 0, nonce.data());
    });
    constexpr int SHORT = 40000;
    const double short_s = best_seconds(SHORT, [&] {
        veilmark::aes_soft::encrypt_detached(*state, buffer.data(), tag.data(), buffer.data(), 64,
                                             nullptr, 0, nonce.data());
    });
    Bytes plain(buffer.size());
    veilmark::aes_soft::encrypt_detached(*state, buffer.data(), tag.data(), plain.data(),
                                         plain.size(), nullptr, 0, nonce.data());
    bool opened = true;
    const double open_s = best_seconds(LONG, [&] {
        opened = veilmark::aes_soft::decrypt_detached(*state, plain.data(), buffer.data(),
                                                      buffer.size(), tag.data(), nullptr, 0,
                                                      nonce.data()) && opened;
    });
    if (!opened) {
        std::fprintf(stderr, "bench: open refused its own seal\n");
        ++failures;
    }
    std::printf("software AES-256-GCM: prepare %.0f ns, seal 16 KiB %.1f MB/s, "
                "open 16 KiB %.1f MB/s, seal 64 B %.0f ns\n",
                prepare_s / PREPARES * 1e9, LONG * 16384.0 / long_s / 1e6,
                LONG * 16384.0 / open_s / 1e6, short_s / SHORT * 1e9);
    veilmark::aes_soft::wipe(*state);
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) {
        std::fprintf(stderr, "sodium_init failed\n");
        return 1;
    }
    const std::string_view mode = argc > 1 ? argv[1] : "all";
    if (mode == "--bench") {
        bench();
        return failures == 0 ? 0 : 1;
    }
    if (mode != "all" && mode != "soft" && mode != "sodium") {
        std::fprintf(stderr, "usage: ct_check [soft|sodium|all|--bench]\n");
        return 2;
    }
    if (RUNNING_ON_VALGRIND == 0) {
        std::fprintf(stderr, "note: not under valgrind; only results are checked, not timing\n");
    }
    if (mode != "sodium") {
        check_soft();
        check_agreement();
    }
    if (mode != "soft") {
        check_sodium_aesgcm();
        check_sodium_xchacha();
    }
    return failures == 0 ? 0 : 1;
}
