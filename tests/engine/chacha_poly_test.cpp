// Our ChaCha20-Poly1305 kernels, tier by tier, against published vectors and
// against libsodium (the oracle); and the CPU detection that picks a tier.
// aead_test.cpp runs the XChaCha20-Poly1305 backend's vectors on every path.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "aead/chacha_poly.hpp"
#include "platform/cpu_features.hpp"
#include "vectors.hpp"

namespace veilmark {
namespace {

using chacha_poly::Kernels;
using test::from_hex;
using test::read_vector_file;

struct Tier {
    const Kernels* kernels;
    bool runs;
};

// Every tier this build has; a test runs those this processor runs and
// skips when there is none.
std::vector<const Kernels*> runnable_tiers() {
    std::vector<const Kernels*> out;
    for (const Tier t : {Tier{&chacha_poly::AVX512IFMA, cpu::avx512ifma},
                         Tier{&chacha_poly::AVX512VL, cpu::avx512vl}, Tier{&chacha_poly::AVX2, cpu::avx2}}) {
        if (t.runs) {
            out.push_back(t.kernels);
        }
    }
    return out;
}

#define FOR_EACH_TIER(k)                          \
    const auto tiers = runnable_tiers();          \
    if (tiers.empty()) {                          \
        GTEST_SKIP() << "processor without AVX2"; \
    }                                             \
    for (const Kernels* k : tiers)

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 8)) & 0xff);
    }
    return out;
}

// ---- CPU detection -----------------------------------------------------------

TEST(CpuFeatures, DecodeNeedsTheInstructionsAndTheSavedState) {
    constexpr std::uint32_t osxsave_avx = (1U << 27) | (1U << 28);
    constexpr std::uint32_t avx2 = 1U << 5;
    constexpr std::uint32_t avx512 = (1U << 16) | (1U << 31);
    constexpr std::uint32_t ifma = 1U << 21;
    constexpr std::uint64_t ymm = 0x6;
    constexpr std::uint64_t zmm = 0xE6;
    struct Case {
        const char* name;
        cpu::Registers registers;
        bool avx2;
        bool avx512vl;
        bool avx512ifma;
    };
    const Case cases[] = {
        {"everything", {7, osxsave_avx, avx2 | avx512 | ifma, zmm}, true, true, true},
        {"AVX-512VL without IFMA", {7, osxsave_avx, avx2 | avx512, zmm}, true, true, false},
        {"no leaf 7", {6, osxsave_avx, avx2 | avx512 | ifma, zmm}, false, false, false},
        {"OS without XSAVE", {7, 1U << 28, avx2 | avx512 | ifma, zmm}, false, false, false},
        {"no AVX bit", {7, 1U << 27, avx2 | avx512 | ifma, zmm}, false, false, false},
        {"YMM state not saved", {7, osxsave_avx, avx2 | avx512 | ifma, 0x2}, false, false, false},
        {"ZMM state not saved", {7, osxsave_avx, avx2 | avx512 | ifma, ymm}, true, false, false},
        {"opmask state not saved", {7, osxsave_avx, avx2 | avx512 | ifma, 0xC6}, true, false, false},
        {"AVX-512F without VL", {7, osxsave_avx, avx2 | (1U << 16) | ifma, zmm}, true, false, false},
        {"AVX-512 without AVX2", {7, osxsave_avx, avx512 | ifma, zmm}, false, false, false},
        {"AVX2 only", {7, osxsave_avx, avx2, ymm}, true, false, false},
        {"IFMA bit alone", {7, osxsave_avx, avx2 | ifma, zmm}, true, false, false},
    };
    for (const Case& c : cases) {
        const cpu::Features f = cpu::decode(c.registers);
        EXPECT_EQ(f.avx2, c.avx2) << c.name;
        EXPECT_EQ(f.avx512vl, c.avx512vl) << c.name;
        EXPECT_EQ(f.avx512ifma, c.avx512ifma) << c.name;
    }
}

TEST(CpuFeatures, FlagsAreThisProcessorsDecodedRegisters) {
    const cpu::Features live = cpu::decode(cpu::read_registers());
    EXPECT_EQ(cpu::avx2, live.avx2);
    EXPECT_EQ(cpu::avx512vl, live.avx512vl);
    EXPECT_EQ(cpu::avx512ifma, live.avx512ifma);
}

// ---- published vectors ---------------------------------------------------------

TEST(ChaChaPolyVectors, HChaCha20Draft) {
    const auto doc = nlohmann::json::parse(read_vector_file("xchacha_draft_vectors.json"));
    FOR_EACH_TIER(k) {
        SCOPED_TRACE(k->name);
        for (const auto& v : doc.at("hchacha20")) {
            const Bytes key = from_hex(v.at("key").get<std::string>());
            const Bytes nonce = from_hex(v.at("nonce").get<std::string>());
            Bytes out(32);
            k->hchacha20(out.data(), key.data(), nonce.data());
            EXPECT_EQ(out, from_hex(v.at("subkey").get<std::string>()));
        }
    }
}

TEST(ChaChaPolyVectors, Rfc8439Poly1305) {
    const auto doc = nlohmann::json::parse(read_vector_file("rfc8439_vectors.json"));
    ASSERT_EQ(doc.at("poly1305").size(), 12U);
    FOR_EACH_TIER(k) {
        for (const auto& v : doc.at("poly1305")) {
            SCOPED_TRACE(std::string(k->name) + " " + v.at("section").get<std::string>());
            const Bytes key = from_hex(v.at("key").get<std::string>());
            const Bytes msg = from_hex(v.at("msg").get<std::string>());
            Bytes tag(16);
            k->poly1305(tag.data(), msg.data(), msg.size(), key.data());
            EXPECT_EQ(tag, from_hex(v.at("tag").get<std::string>()));
        }
    }
}

TEST(ChaChaPolyVectors, Rfc8439Aead) {
    const auto doc = nlohmann::json::parse(read_vector_file("rfc8439_vectors.json"));
    ASSERT_EQ(doc.at("aead_chacha20_poly1305").size(), 2U);
    FOR_EACH_TIER(k) {
        for (const auto& v : doc.at("aead_chacha20_poly1305")) {
            SCOPED_TRACE(std::string(k->name) + " " + v.at("section").get<std::string>());
            const Bytes key = from_hex(v.at("key").get<std::string>());
            const Bytes nonce = from_hex(v.at("nonce").get<std::string>());
            const Bytes aad = from_hex(v.at("aad").get<std::string>());
            const Bytes plaintext = from_hex(v.at("plaintext").get<std::string>());
            const Bytes ciphertext = from_hex(v.at("ciphertext").get<std::string>());
            const Bytes tag = from_hex(v.at("tag").get<std::string>());

            Bytes text = plaintext;
            Bytes sealed_tag(16);
            k->seal_ietf(text.data(), text.size(), sealed_tag.data(), aad.data(), aad.size(), nonce.data(),
                         key.data());
            EXPECT_EQ(text, ciphertext);
            EXPECT_EQ(sealed_tag, tag);

            text = ciphertext;
            ASSERT_TRUE(k->open_ietf(text.data(), text.size(), tag.data(), aad.data(), aad.size(),
                                     nonce.data(), key.data()));
            EXPECT_EQ(text, plaintext);
        }
    }
}

// Wycheproof's ChaCha20-Poly1305 cases with a 96-bit nonce, on every tier's
// RFC 8439 AEAD: a valid case seals to its ciphertext and tag and opens; an
// invalid one (a modified tag, edge-case ciphertexts and keys) is refused
// with the text left as it came.
TEST(ChaChaPolyVectors, WycheproofIetf) {
    const auto doc = nlohmann::json::parse(read_vector_file("chacha20_poly1305_test.json"));
    FOR_EACH_TIER(k) {
        std::size_t valid = 0;
        std::size_t invalid = 0;
        for (const auto& group : doc.at("testGroups")) {
            if (group.at("ivSize").get<int>() != 96 || group.at("tagSize").get<int>() != 128) {
                continue;
            }
            for (const auto& c : group.at("tests")) {
                SCOPED_TRACE(std::string(k->name) + " tcId " + std::to_string(c.at("tcId").get<int>()));
                const Bytes key = from_hex(c.at("key").get<std::string>());
                const Bytes nonce = from_hex(c.at("iv").get<std::string>());
                const Bytes aad = from_hex(c.at("aad").get<std::string>());
                const Bytes msg = from_hex(c.at("msg").get<std::string>());
                const Bytes ct = from_hex(c.at("ct").get<std::string>());
                const Bytes tag = from_hex(c.at("tag").get<std::string>());
                Bytes text = ct;
                const bool opened = k->open_ietf(text.data(), text.size(), tag.data(), aad.data(), aad.size(),
                                                 nonce.data(), key.data());
                if (c.at("result").get<std::string>() == "valid") {
                    ++valid;
                    EXPECT_TRUE(opened);
                    EXPECT_EQ(text, msg);
                    text = msg;
                    Bytes sealed_tag(16);
                    k->seal_ietf(text.data(), text.size(), sealed_tag.data(), aad.data(), aad.size(),
                                 nonce.data(), key.data());
                    EXPECT_EQ(text, ct);
                    EXPECT_EQ(sealed_tag, tag);
                } else {
                    ++invalid;
                    EXPECT_FALSE(opened);
                    EXPECT_EQ(text, ct);
                }
            }
        }
        EXPECT_EQ(valid, 256U) << k->name;
        EXPECT_EQ(invalid, 60U) << k->name;
    }
}

// ---- Poly1305 edge cases ------------------------------------------------------

// Keys and messages chosen for the arithmetic's corners. With r = 1 the
// accumulator is the sum of the blocks (each plus 2^128), so two blocks
// place it anywhere up to 2^130 - 2: next to p = 2^130 - 5, where only the
// final reduction's rare branch (h in [p, 2^130)) gives the right tag.
TEST(Poly1305Edges, FinalReductionAndCarries) {
    const auto key_of = [](std::uint8_t r0, std::uint8_t s_fill) {
        Bytes key(32, 0);
        key[0] = r0;
        std::fill(key.begin() + 16, key.end(), s_fill);
        return key;
    };
    const auto blocks = [](std::uint8_t first_of_second) {
        Bytes m(32, 0xff);
        m[16] = first_of_second;
        return m;
    };
    struct Case {
        const char* name;
        Bytes key;
        Bytes msg;
        std::string tag;  // hex, worked out by hand; empty: libsodium's only
    };
    Bytes clamped_max(32, 0xff);  // every bit r may have, and s all ones
    for (const std::size_t i : {3U, 7U, 11U, 15U}) {
        clamped_max[i] = 0x0f;
    }
    for (const std::size_t i : {4U, 8U, 12U}) {
        clamped_max[i] = 0xfc;
    }
    Bytes zero_limbs(32, 0xff);  // r's low 64 bits zero: the r0 products vanish
    std::fill(zero_limbs.begin(), zero_limbs.begin() + 8, 0);
    zero_limbs[15] = 0x0f;
    zero_limbs[12] = 0xfc;
    zero_limbs[8] = 0xfc;
    const Case cases[] = {
        // h = 2^130 - 2 >= p: the tag is h - p = 3.
        {"h = p + 3", key_of(1, 0), blocks(0xff), "03000000000000000000000000000000"},
        // h = p exactly: 0.
        {"h = p", key_of(1, 0), blocks(0xfc), "00000000000000000000000000000000"},
        // h = p - 1 stays as it is.
        {"h = p - 1", key_of(1, 0), blocks(0xfb), "faffffffffffffffffffffffffffffff"},
        // h - p = 3 plus s = 2^128 - 1 carries out of 128 bits.
        {"s addition carries out", key_of(1, 0xff), blocks(0xff), "02000000000000000000000000000000"},
        // The eight-lane step: exactly its shortest run, and with blocks after it.
        {"largest clamped r, 32 all-ones blocks", clamped_max, Bytes(512, 0xff), ""},
        {"largest clamped r, all-ones text", clamped_max, Bytes(1024, 0xff), ""},
        {"largest clamped r, partial block", clamped_max, Bytes(1023, 0xff), ""},
        {"r with a zero limb", zero_limbs, Bytes(256, 0xff), ""},
        {"one byte", clamped_max, Bytes(1, 0xff), ""},
        {"fifteen bytes", clamped_max, Bytes(15, 0xff), ""},
        {"seventeen bytes", clamped_max, Bytes(17, 0xff), ""},
    };
    FOR_EACH_TIER(k) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(k->name) + ": " + c.name);
            Bytes ours(16);
            Bytes oracle(16);
            k->poly1305(ours.data(), c.msg.data(), c.msg.size(), c.key.data());
            crypto_onetimeauth_poly1305(oracle.data(), c.msg.data(), c.msg.size(), c.key.data());
            EXPECT_EQ(ours, oracle);
            if (!c.tag.empty()) {
                EXPECT_EQ(ours, from_hex(c.tag));
            }
        }
    }
}

// ---- against libsodium, at every step boundary --------------------------------

// Lengths on both sides of each block, of the first step (the Poly1305 key
// with one, three or seven data blocks, or on the AVX-512 tiers a wide
// step's fifteen from 449 bytes on), of the four- and eight-block bulk steps,
// of the wide step (a text's second from 1985 bytes, a tail of more than a
// bulk step from 1473), of the eight-lane Poly1305 (from 32 blocks, 512
// bytes, of associated data or text: 703/704 is where AVX2's seal switches
// to it) with one to seven blocks and a partial one after its last eight,
// and the engine's largest text.
constexpr std::size_t LENGTHS[] = {
    0,    1,    15,   16,   17,   63,   64,   65,   127,  128,  129,  191,  192,  193,  255,  256,   257,
    447,  448,  449,  511,  512,  513,  528,  560,  624,  639,  640,  703,  704,  705,  959,  960,   961,
    1000, 1008, 1024, 1040, 1472, 1473, 1983, 1984, 1985, 2048, 3008, 3009, 4097, 8191, 8192, 16383, 16384};
constexpr std::size_t AAD_LENGTHS[] = {0, 1, 16, 17, 300, 560};

TEST(ChaChaPolyOracle, XChaChaSealAndOpenMatchLibsodium) {
    FOR_EACH_TIER(k) {
        for (const std::size_t n : LENGTHS) {
            for (const std::size_t a : AAD_LENGTHS) {
                SCOPED_TRACE(std::string(k->name) + " n=" + std::to_string(n) + " aad=" + std::to_string(a));
                const Bytes key = pattern(32, static_cast<unsigned>(n));
                const Bytes nonce = pattern(24, static_cast<unsigned>(a + 1));
                const Bytes aad = pattern(a, 3);
                const Bytes plaintext = pattern(n, 4);

                Bytes expected(n + 1);
                std::array<std::uint8_t, 16> expected_tag{};
                crypto_aead_xchacha20poly1305_ietf_encrypt_detached(expected.data(), expected_tag.data(),
                                                                    nullptr, plaintext.data(), n, aad.data(),
                                                                    a, nullptr, nonce.data(), key.data());
                expected.resize(n);

                Bytes text = plaintext;
                std::array<std::uint8_t, 16> tag{};
                k->seal(text.data(), n, tag.data(), aad.data(), a, nonce.data(), key.data());
                ASSERT_EQ(text, expected);
                ASSERT_EQ(tag, expected_tag);

                ASSERT_TRUE(k->open(text.data(), n, tag.data(), aad.data(), a, nonce.data(), key.data()));
                ASSERT_EQ(text, plaintext);

                // A refused text is left exactly as it came: no plaintext byte is
                // written before the tag is checked.
                Bytes refused = expected;
                tag[15] ^= 0x80;
                ASSERT_FALSE(k->open(refused.data(), n, tag.data(), aad.data(), a, nonce.data(), key.data()));
                ASSERT_EQ(refused, expected);
            }
        }
    }
}

TEST(ChaChaPolyOracle, IetfSealAndChaCha20MatchLibsodium) {
    FOR_EACH_TIER(k) {
        for (const std::size_t n : LENGTHS) {
            SCOPED_TRACE(std::string(k->name) + " n=" + std::to_string(n));
            const Bytes key = pattern(32, static_cast<unsigned>(n + 9));
            const Bytes nonce = pattern(12, 5);
            const Bytes aad = pattern(13, 6);
            const Bytes plaintext = pattern(n, 7);

            Bytes expected(n + 1);
            std::array<std::uint8_t, 16> expected_tag{};
            crypto_aead_chacha20poly1305_ietf_encrypt_detached(expected.data(), expected_tag.data(), nullptr,
                                                               plaintext.data(), n, aad.data(), aad.size(),
                                                               nullptr, nonce.data(), key.data());
            expected.resize(n);
            Bytes text = plaintext;
            std::array<std::uint8_t, 16> tag{};
            k->seal_ietf(text.data(), n, tag.data(), aad.data(), aad.size(), nonce.data(), key.data());
            EXPECT_EQ(text, expected);
            EXPECT_EQ(tag, expected_tag);

            for (const std::uint32_t counter : {0U, 1U, 7U}) {
                // In place, in a buffer never empty: libsodium's input may not be null.
                Bytes stream = plaintext;
                stream.push_back(0);
                crypto_stream_chacha20_ietf_xor_ic(stream.data(), stream.data(), n, nonce.data(), counter,
                                                   key.data());
                stream.resize(n);
                Bytes ours(n);
                k->chacha20_xor(ours.data(), plaintext.data(), n, key.data(), nonce.data(), counter);
                EXPECT_EQ(ours, stream) << "counter " << counter;
            }
        }
    }
}

}  // namespace
}  // namespace veilmark
