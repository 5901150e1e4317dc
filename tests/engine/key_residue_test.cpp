// No copy of the key, or of a key derived from it, stays behind in the stack
// that building an engine used. Construction runs on a thread whose stack is
// a buffer this test owns, so the whole of it can be read once the thread is
// gone.
#include "veilmark/veilmark.hpp"

#include "aead/aead.hpp"
#include "test_keys.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace veilmark {
namespace {

constexpr std::size_t PROBE_STACK_BYTES = 512 * 1024;

// Distinct bytes that occur nowhere else, most significant first.
constexpr std::array<std::uint8_t, KEY_BYTES> PROBE_KEY_BYTES = {
    0xA7, 0x3C, 0x91, 0x5E, 0xD2, 0x48, 0x0F, 0xB6, 0x6B, 0xE4, 0x1D, 0x83, 0x7A, 0xC5, 0x29, 0xF0};

// The same key in decimal, as key_env would name it.
constexpr std::string_view PROBE_KEY_DECIMAL = "222295561569511815187780568491024001520";
constexpr std::string_view PROBE_VARIABLE = "ZEDOZUZEV_PROBE_KEY";

struct Probe {
    Backend backend;
    bool from_environment;
    bool built;
};

// Builds an engine and drops it, all inside this frame and the frames below.
__attribute__((noinline)) void construct_and_drop(Probe& probe) {
    if (probe.from_environment) {
        test::MapEnvironment environment{{std::string(PROBE_VARIABLE), std::string(PROBE_KEY_DECIMAL)}};
        auto engine = Veilmark::create(probe.backend, nullptr, PROBE_VARIABLE, environment);
        probe.built = engine.has_value();
        return;
    }
    Key key(PROBE_KEY_BYTES);
    auto engine = Veilmark::create(probe.backend, key);
    probe.built = engine.has_value();
}

void* probe_thread(void* arg) {
    construct_and_drop(*static_cast<Probe*>(arg));
    return nullptr;
}

// The stack read in one pass that the sanitizers leave alone: dead frames of
// an exited thread are not objects of this program.
__attribute__((no_sanitize("address"), noinline)) bool contains(const std::uint8_t* stack, std::size_t n,
                                                                const std::uint8_t* needle, std::size_t k) {
    for (std::size_t i = 0; i + k <= n; ++i) {
        std::size_t j = 0;
        while (j < k && stack[i + j] == needle[j]) {
            ++j;
        }
        if (j == k) {
            return true;
        }
    }
    return false;
}

[[nodiscard]] std::array<std::uint8_t, CIPHER_KEY_BYTES> expected_derived(Backend backend) {
    const std::string_view label = aead::key_label(backend);
    std::string message(PROBE_KEY_BYTES.begin(), PROBE_KEY_BYTES.end());
    message += label;
    std::array<std::uint8_t, CIPHER_KEY_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    return digest;
}

TEST(KeyResidue, NoKeyBytesLeftInTheStackConstructionUsed) {
    if (RUNNING_ON_VALGRIND) {
        GTEST_SKIP() << "memcheck makes dead stack unreadable";
    }
    std::array<std::uint8_t, KEY_BYTES> little_endian{};
    std::reverse_copy(PROBE_KEY_BYTES.begin(), PROBE_KEY_BYTES.end(), little_endian.begin());
    for (const auto [backend, from_environment] :
         {std::pair{Backend::Aes256Gcm, false}, std::pair{Backend::XChaCha20Poly1305, false},
          std::pair{Backend::Aes256Gcm, true}, std::pair{Backend::XChaCha20Poly1305, true}}) {
        SCOPED_TRACE(testing::Message()
                     << (backend == Backend::Aes256Gcm ? "AES-256-GCM" : "XChaCha20-Poly1305")
                     << (from_environment ? ", key_env" : ", direct key"));
        struct FreeStack {
            void operator()(void* p) const noexcept { std::free(p); }
        };
        const std::unique_ptr<std::uint8_t, FreeStack> stack(
            static_cast<std::uint8_t*>(std::aligned_alloc(4096, PROBE_STACK_BYTES)));
        ASSERT_NE(stack, nullptr);
        std::fill_n(stack.get(), PROBE_STACK_BYTES, std::uint8_t{0});

        Probe probe{backend, from_environment, false};
        pthread_attr_t attributes;
        ASSERT_EQ(pthread_attr_init(&attributes), 0);
        ASSERT_EQ(pthread_attr_setstack(&attributes, stack.get(), PROBE_STACK_BYTES), 0);
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, &attributes, probe_thread, &probe), 0);
        ASSERT_EQ(pthread_join(thread, nullptr), 0);
        pthread_attr_destroy(&attributes);
        ASSERT_TRUE(probe.built);

        const auto derived = expected_derived(backend);
        EXPECT_FALSE(contains(stack.get(), PROBE_STACK_BYTES, PROBE_KEY_BYTES.data(), KEY_BYTES))
            << "the key, most significant byte first";
        EXPECT_FALSE(contains(stack.get(), PROBE_STACK_BYTES, little_endian.data(), KEY_BYTES))
            << "the key as a little-endian integer";
        EXPECT_FALSE(contains(stack.get(), PROBE_STACK_BYTES, derived.data(), derived.size()))
            << "the derived cipher key";
    }
}

}  // namespace
}  // namespace veilmark
