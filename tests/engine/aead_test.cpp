#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <sys/auxv.h>
#if defined(__aarch64__)
#include <asm/hwcap.h>
#endif

#include "aead/aes_backend.hpp"
#include "veilmark/random_source.hpp"
#include "platform/urandom_fallback.hpp"
#include "vectors.hpp"
#include "aead/xchacha_backend.hpp"

namespace veilmark {
namespace {

using test::from_hex;
using test::read_vector_file;
using RawKey = std::span<const std::uint8_t, CIPHER_KEY_BYTES>;

// Each backend behind one shape, so vectors and properties run on both.
using AesGcm = test::AeadOf<Backend::Aes256Gcm>;

// The same construction through the constant-time software path, which any
// processor runs; it must agree with the hardware path on every vector.
struct AesGcmSoftware : AesGcm {
    static Key make_key(RawKey raw) { return Key::prepare(raw, aes_backend::AesPath::Software); }
};

using XChaCha = test::AeadOf<Backend::XChaCha20Poly1305>;
using xchacha_backend::XChaChaPath;

// The same construction forced onto one path: our AVX-512 IFMA, AVX-512VL
// (the fallback where IFMA is missing) or AVX2 kernels,
// or libsodium. Where the processor lacks the path, tests skip (runs()); the
// native key only stands in so that a fixture can be built.
template <XChaChaPath P>
struct XChaChaOn : XChaCha {
    static bool runs() { return Key::runs_here(P); }
    static Key make_key(RawKey raw) { return runs() ? Key(raw, P) : Key(raw); }
};
using XChaChaAvx512ifma = XChaChaOn<XChaChaPath::Avx512ifma>;
using XChaChaAvx512vl = XChaChaOn<XChaChaPath::Avx512vl>;
using XChaChaAvx2 = XChaChaOn<XChaChaPath::Avx2>;
using XChaChaLibrary = XChaChaOn<XChaChaPath::Library>;

#define SKIP_UNLESS_RUNS(B)                                      \
    do {                                                         \
        if constexpr (requires { B::runs(); }) {                 \
            if (!B::runs()) {                                    \
                GTEST_SKIP() << "this processor lacks the path"; \
            }                                                    \
        }                                                        \
    } while (false)

struct VectorCase {
    std::string id;
    Bytes key;
    Bytes nonce;
    Bytes aad;
    Bytes msg;
    Bytes ct;
    Bytes tag;
    bool valid = true;
};

struct Tally {
    std::size_t valid = 0;
    std::size_t invalid = 0;
};

// A valid case opens to msg and, with its nonce injected, seals to ct || tag;
// an invalid one fails to open with DataModified.
template <typename B>
void check_case(const VectorCase& c, Tally& tally) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(c.key.size(), CIPHER_KEY_BYTES);
    typename B::Nonce nonce{};
    ASSERT_EQ(c.nonce.size(), nonce.size());
    std::copy(c.nonce.begin(), c.nonce.end(), nonce.begin());
    const auto key = B::make_key(RawKey(c.key.data(), CIPHER_KEY_BYTES));
    Bytes sealed = c.ct;
    sealed.insert(sealed.end(), c.tag.begin(), c.tag.end());

    const auto opened = B::open(key, nonce, sealed, c.aad);
    if (!c.valid) {
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), VeilmarkError::DataModified);
        ++tally.invalid;
        return;
    }
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, c.msg);

    test::injected_nonce = c.nonce;
    const auto resealed = B::seal(key, c.msg, c.aad, test::injected_random);
    ASSERT_TRUE(resealed.has_value());
    EXPECT_EQ(resealed->nonce, nonce);
    EXPECT_EQ(resealed->sealed, sealed);
    ++tally.valid;
}

// Runs the cases of a Wycheproof file that match a 256-bit key, the given
// IV size and a 128-bit tag.
template <typename B>
Tally run_wycheproof(std::string_view file, int iv_bits) {
    const auto doc = nlohmann::json::parse(read_vector_file(file));
    Tally tally;
    for (const auto& group : doc.at("testGroups")) {
        if (group.at("keySize") != 256 || group.at("ivSize") != iv_bits || group.at("tagSize") != 128) {
            continue;
        }
        for (const auto& t : group.at("tests")) {
            const std::string result = t.at("result");
            if (result != "valid" && result != "invalid") {
                ADD_FAILURE() << "unexpected result \"" << result << "\"";
                continue;
            }
            const VectorCase c{
                .id = std::string(file) + " tcId " + std::to_string(t.at("tcId").get<int>()),
                .key = from_hex(t.at("key").get<std::string>()),
                .nonce = from_hex(t.at("iv").get<std::string>()),
                .aad = from_hex(t.at("aad").get<std::string>()),
                .msg = from_hex(t.at("msg").get<std::string>()),
                .ct = from_hex(t.at("ct").get<std::string>()),
                .tag = from_hex(t.at("tag").get<std::string>()),
                .valid = result == "valid",
            };
            check_case<B>(c, tally);
        }
    }
    return tally;
}

TEST(AesGcmVectors, Wycheproof) {
    const auto tally = run_wycheproof<AesGcm>("aes_gcm_test.json", 96);
    EXPECT_EQ(tally.valid, 39U);
    EXPECT_EQ(tally.invalid, 27U);
}

TEST(AesGcmSoftwareVectors, Wycheproof) {
    const auto tally = run_wycheproof<AesGcmSoftware>("aes_gcm_test.json", 96);
    EXPECT_EQ(tally.valid, 39U);
    EXPECT_EQ(tally.invalid, 27U);
}

// Every XChaCha20-Poly1305 path runs every vector.
template <typename B>
class XChaChaPathVectors : public ::testing::Test {};
using XChaChaPaths =
    ::testing::Types<XChaCha, XChaChaAvx512ifma, XChaChaAvx512vl, XChaChaAvx2, XChaChaLibrary>;
TYPED_TEST_SUITE(XChaChaPathVectors, XChaChaPaths);

TYPED_TEST(XChaChaPathVectors, Wycheproof) {
    SKIP_UNLESS_RUNS(TypeParam);
    const auto tally = run_wycheproof<TypeParam>("xchacha20_poly1305_test.json", 192);
    EXPECT_EQ(tally.valid, 246U);
    EXPECT_EQ(tally.invalid, 60U);
}

// NIST GCMVS cases with a 96-bit IV and a 128-bit tag. In the decrypt file a
// bare FAIL line replaces PT for a case that must not open.
template <typename B>
Tally run_nist_gcm(std::string_view file) {
    Tally tally;
    for (const auto& c : test::parse_rsp(read_vector_file(file))) {
        if (c.header("Keylen") != 256 || c.header("IVlen") != 96 || c.header("Taglen") != 128) {
            continue;
        }
        const VectorCase v{
            .id = std::string(file) + " PTlen " + std::to_string(c.header("PTlen")) + " AADlen " +
                  std::to_string(c.header("AADlen")) + " Count " + c.field("Count"),
            .key = from_hex(c.field("Key")),
            .nonce = from_hex(c.field("IV")),
            .aad = from_hex(c.field("AAD")),
            .msg = c.fail ? Bytes{} : from_hex(c.field("PT")),
            .ct = from_hex(c.field("CT")),
            .tag = from_hex(c.field("Tag")),
            .valid = !c.fail,
        };
        check_case<B>(v, tally);
    }
    return tally;
}

template <typename B>
void expect_nist_counts() {
    const auto encrypt = run_nist_gcm<B>("gcmEncryptExtIV256.rsp");
    EXPECT_EQ(encrypt.valid, 375U);
    EXPECT_EQ(encrypt.invalid, 0U);
    const auto decrypt = run_nist_gcm<B>("gcmDecrypt256.rsp");
    EXPECT_EQ(decrypt.valid, 184U);
    EXPECT_EQ(decrypt.invalid, 191U);
}

TEST(AesGcmVectors, Nist) {
    expect_nist_counts<AesGcm>();
}

TEST(AesGcmSoftwareVectors, Nist) {
    expect_nist_counts<AesGcmSoftware>();
}

TYPED_TEST(XChaChaPathVectors, CfrgDraft) {
    SKIP_UNLESS_RUNS(TypeParam);
    const auto doc = nlohmann::json::parse(read_vector_file("xchacha_draft_vectors.json"));
    Tally tally;
    for (const auto& v : doc.at("aead_xchacha20_poly1305")) {
        const VectorCase c{
            .id = "xchacha draft " + v.at("section").get<std::string>(),
            .key = from_hex(v.at("key").get<std::string>()),
            .nonce = from_hex(v.at("nonce").get<std::string>()),
            .aad = from_hex(v.at("aad").get<std::string>()),
            .msg = from_hex(v.at("plaintext").get<std::string>()),
            .ct = from_hex(v.at("ciphertext").get<std::string>()),
            .tag = from_hex(v.at("tag").get<std::string>()),
        };
        check_case<TypeParam>(c, tally);
    }
    EXPECT_EQ(tally.valid, 1U);
}

// Properties shared by both backends.
template <typename B>
class AeadProperties : public ::testing::Test {
protected:
    static std::array<std::uint8_t, CIPHER_KEY_BYTES> raw_key(std::uint8_t seed) {
        std::array<std::uint8_t, CIPHER_KEY_BYTES> raw{};
        for (std::size_t i = 0; i < raw.size(); ++i) {
            raw[i] = static_cast<std::uint8_t>(seed + 7 * i);
        }
        return raw;
    }

    static Bytes pattern(std::size_t n) {
        Bytes out(n);
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = static_cast<std::uint8_t>(i * 31 + 5);
        }
        return out;
    }

    void SetUp() override { SKIP_UNLESS_RUNS(B); }

    const typename B::Key key = B::make_key(raw_key(1));
    const Bytes aad = test::from_hex("01000000006553f1000773657373696f6e");
};

using Backends = ::testing::Types<AesGcm, AesGcmSoftware, XChaCha, XChaChaAvx512ifma, XChaChaAvx512vl,
                                  XChaChaAvx2, XChaChaLibrary>;
TYPED_TEST_SUITE(AeadProperties, Backends);

TYPED_TEST(AeadProperties, SealsToLengthPlusTagAndOpens) {
    for (const std::size_t n : {0U, 1U, 15U, 16U, 17U, 1000U, 16384U}) {
        SCOPED_TRACE(n);
        const Bytes plaintext = this->pattern(n);
        const auto sealed = TypeParam::seal(this->key, plaintext, this->aad, os_random);
        ASSERT_TRUE(sealed.has_value());
        ASSERT_EQ(sealed->sealed.size(), n + TAG_BYTES);
        if (n >= 16) {
            EXPECT_FALSE(std::equal(plaintext.begin(), plaintext.begin() + 16, sealed->sealed.begin()))
                << "the ciphertext starts like the plaintext";
        }
        const auto opened = TypeParam::open(this->key, sealed->nonce, sealed->sealed, this->aad);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(*opened, plaintext);
    }
}

TYPED_TEST(AeadProperties, TwoSealsDiffer) {
    const Bytes plaintext = this->pattern(40);
    const auto first = TypeParam::seal(this->key, plaintext, this->aad, os_random);
    const auto second = TypeParam::seal(this->key, plaintext, this->aad, os_random);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(first->nonce, second->nonce);
    EXPECT_NE(first->sealed, second->sealed);
    EXPECT_EQ(first->sealed.size(), second->sealed.size());
}

TYPED_TEST(AeadProperties, EverySingleBitFlipFails) {
    const Bytes plaintext = this->pattern(5);
    const auto sealed = TypeParam::seal(this->key, plaintext, this->aad, os_random);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_TRUE(TypeParam::open(this->key, sealed->nonce, sealed->sealed, this->aad).has_value());

    const auto expect_refused = [&](const auto& nonce, const Bytes& body, const Bytes& context,
                                    const char* part, std::size_t bit) {
        const auto opened = TypeParam::open(this->key, nonce, body, context);
        ASSERT_FALSE(opened.has_value()) << part << " bit " << bit;
        EXPECT_EQ(opened.error(), VeilmarkError::DataModified) << part << " bit " << bit;
    };
    for (std::size_t bit = 0; bit < sealed->nonce.size() * 8; ++bit) {
        auto nonce = sealed->nonce;
        nonce[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        expect_refused(nonce, sealed->sealed, this->aad, "nonce", bit);
    }
    for (std::size_t bit = 0; bit < this->aad.size() * 8; ++bit) {
        Bytes changed = this->aad;
        changed[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        expect_refused(sealed->nonce, sealed->sealed, changed, "aad", bit);
    }
    // Ciphertext bits first, then tag bits.
    for (std::size_t bit = 0; bit < sealed->sealed.size() * 8; ++bit) {
        Bytes body = sealed->sealed;
        body[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        expect_refused(sealed->nonce, body, this->aad, bit < plaintext.size() * 8 ? "ciphertext" : "tag",
                       bit);
    }
    // Dropping or adding associated data is a change too.
    expect_refused(sealed->nonce, sealed->sealed, Bytes{}, "empty aad", 0);
    Bytes longer = this->aad;
    longer.push_back(0);
    expect_refused(sealed->nonce, sealed->sealed, longer, "extended aad", 0);
}

TYPED_TEST(AeadProperties, InputsShorterThanTagFail) {
    const auto sealed = TypeParam::seal(this->key, Bytes{}, this->aad, os_random);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_EQ(sealed->sealed.size(), TAG_BYTES);
    for (std::size_t n = 0; n < TAG_BYTES; ++n) {
        const ByteView prefix(sealed->sealed.data(), n);
        const auto opened = TypeParam::open(this->key, sealed->nonce, prefix, this->aad);
        ASSERT_FALSE(opened.has_value()) << n;
        EXPECT_EQ(opened.error(), VeilmarkError::DataModified) << n;
    }
    const auto empty = TypeParam::open(this->key, sealed->nonce, sealed->sealed, this->aad);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TYPED_TEST(AeadProperties, AnotherKeyFails) {
    const auto other = TypeParam::make_key(this->raw_key(2));
    const auto sealed = TypeParam::seal(this->key, this->pattern(33), this->aad, os_random);
    ASSERT_TRUE(sealed.has_value());
    const auto opened = TypeParam::open(other, sealed->nonce, sealed->sealed, this->aad);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), VeilmarkError::DataModified);
}

TYPED_TEST(AeadProperties, FailingRandomSourceFailsTheSeal) {
    test::failing_random_calls = 0;
    const auto sealed = TypeParam::seal(this->key, this->pattern(10), this->aad, test::failing_random);
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error(), VeilmarkError::RandomnessUnavailable);
    EXPECT_EQ(test::failing_random_calls, 1);
}

TYPED_TEST(AeadProperties, MovedKeyKeepsWorking) {
    auto moved = TypeParam::make_key(this->raw_key(1));
    const auto target = std::move(moved);
    const auto sealed = TypeParam::seal(target, this->pattern(3), this->aad, os_random);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_TRUE(TypeParam::open(this->key, sealed->nonce, sealed->sealed, this->aad).has_value());
}

TEST(XChaChaKey, MoveWipesTheSource) {
    std::array<std::uint8_t, CIPHER_KEY_BYTES> raw{};
    raw.fill(0xA5);
    xchacha_backend::XChaChaKey source(raw);
    const xchacha_backend::XChaChaKey constructed(std::move(source));
    EXPECT_TRUE(
        std::all_of(source.data(), source.data() + CIPHER_KEY_BYTES, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), constructed.data()));

    xchacha_backend::XChaChaKey assigned(std::array<std::uint8_t, CIPHER_KEY_BYTES>{});
    xchacha_backend::XChaChaKey second(raw);
    assigned = std::move(second);
    EXPECT_TRUE(
        std::all_of(second.data(), second.data() + CIPHER_KEY_BYTES, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), assigned.data()));
}

// Both ends of a filled buffer are checked, so a fill that stops early shows.
void expect_filled(const std::vector<std::uint8_t>& buffer) {
    const auto nonzero = [](std::uint8_t b) { return b != 0; };
    constexpr std::size_t probe = 16;
    ASSERT_GE(buffer.size(), probe);
    EXPECT_TRUE(std::any_of(buffer.begin(), buffer.begin() + probe, nonzero));
    EXPECT_TRUE(std::any_of(buffer.end() - probe, buffer.end(), nonzero));
}

TEST(OsRandom, FillsWholeBuffers) {
    std::vector<std::uint8_t> empty;
    EXPECT_TRUE(os_random(empty).has_value());
    for (const std::size_t n : {16U, 24U, 257U, 100000U}) {
        std::vector<std::uint8_t> buffer(n);
        ASSERT_TRUE(os_random(buffer).has_value()) << n;
        expect_filled(buffer);
    }
    std::vector<std::uint8_t> a(32);
    std::vector<std::uint8_t> b(32);
    ASSERT_TRUE(os_random(a).has_value());
    ASSERT_TRUE(os_random(b).has_value());
    EXPECT_NE(a, b);
}

TEST(OsRandom, UrandomFallbackServesConcurrentFirstCallers) {
    constexpr std::size_t threads = 8;
    std::vector<std::vector<std::uint8_t>> buffers(threads, std::vector<std::uint8_t>(4096));
    std::vector<std::uint8_t> ok(threads, 0);
    {
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < threads; ++i) {
            workers.emplace_back(
                [&, i] { ok[i] = detail::fill_from_urandom(buffers[i]).has_value() ? 1 : 0; });
        }
    }
    for (std::size_t i = 0; i < threads; ++i) {
        ASSERT_EQ(ok[i], 1) << i;
        expect_filled(buffers[i]);
    }
    EXPECT_NE(buffers[0], buffers[1]);
}

// Keys prepared on either path are interchangeable: what one seals, the other
// opens, for lengths around the block and batch boundaries.
TEST(AesGcmPaths, HardwareAndSoftwareOpenEachOther) {
    if (aes_backend::AesGcmKey::native_path() != aes_backend::AesPath::Hardware) {
        GTEST_SKIP() << "no AES instructions on this processor";
    }
    std::array<std::uint8_t, CIPHER_KEY_BYTES> raw{};
    randombytes_buf(raw.data(), raw.size());
    const auto hardware = AesGcm::make_key(raw);
    const auto software = AesGcmSoftware::make_key(raw);
    const Bytes aad = {0x01, 0x02, 0x03};
    for (const std::size_t n : {0U, 1U, 15U, 16U, 17U, 47U, 48U, 49U, 64U, 65U, 1000U, 16384U}) {
        SCOPED_TRACE(n);
        Bytes message(n, 0x5A);
        const auto by_hardware = AesGcm::seal(hardware, message, aad, os_random);
        const auto by_software = AesGcmSoftware::seal(software, message, aad, os_random);
        ASSERT_TRUE(by_hardware && by_software);
        EXPECT_EQ(AesGcmSoftware::open(software, by_hardware->nonce, by_hardware->sealed, aad), message);
        EXPECT_EQ(AesGcm::open(hardware, by_software->nonce, by_software->sealed, aad), message);
    }
}

#if defined(__aarch64__)
// On arm64 libsodium's ARMv8 Crypto Extensions AES-256-GCM is taken exactly
// where the processor has both the AES and the PMULL instructions.
TEST(AesGcmPaths, Arm64TakesTheHardwarePathWhereTheProcessorHasIt) {
    const unsigned long hwcap = ::getauxval(AT_HWCAP);
    const bool has_aes_and_pmull = (hwcap & HWCAP_AES) != 0 && (hwcap & HWCAP_PMULL) != 0;
    EXPECT_EQ(aes_backend::AesGcmKey::native_path(),
              has_aes_and_pmull ? aes_backend::AesPath::Hardware : aes_backend::AesPath::Software);
}
#endif

}  // namespace
}  // namespace veilmark
