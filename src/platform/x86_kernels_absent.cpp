// Where the engine is built for a processor other than x86-64, the x86-64
// vector kernels (base64url_avx2.cpp, utf8_avx2.cpp, chacha_poly_avx2.cpp,
// chacha_poly_avx512.cpp, chacha_poly_avx512ifma.cpp) are not compiled; their entry points are defined
// here instead, so that the code choosing a path links unchanged. Nothing
// reaches them: cpu:: reports no x86 feature on such a processor, the codecs
// then take their scalar paths and XChaCha20-Poly1305 takes libsodium's, and
// forcing a tier is refused where cpu:: says it cannot run. Reaching one
// anyway is a fault in that choice, and stops the process.
#include <cstdlib>

#include "aead/chacha_poly.hpp"
#include "text/codec_paths.hpp"

namespace veilmark {
namespace {

// A function of type F that stops the process.
template <typename F>
struct Absent;

template <typename R, typename... Args>
struct Absent<R (*)(Args...) noexcept> {
    [[noreturn]] static R call(Args...) noexcept { std::abort(); }
};

template <typename F>
[[nodiscard]] constexpr F absent(F) noexcept {
    return &Absent<F>::call;
}

constexpr chacha_poly::Kernels absent_kernels(const char* name) noexcept {
    chacha_poly::Kernels k{};
    k.name = name;
    k.hchacha20 = absent(k.hchacha20);
    k.chacha20_xor = absent(k.chacha20_xor);
    k.poly1305 = absent(k.poly1305);
    k.seal_ietf = absent(k.seal_ietf);
    k.open_ietf = absent(k.open_ietf);
    k.seal = absent(k.seal);
    k.open = absent(k.open);
    return k;
}

}  // namespace

namespace chacha_poly {
const Kernels AVX2 = absent_kernels("AVX2 (not built for this processor)");
const Kernels AVX512VL = absent_kernels("AVX-512VL (not built for this processor)");
const Kernels AVX512IFMA = absent_kernels("AVX-512 IFMA (not built for this processor)");
}  // namespace chacha_poly

namespace base64url::detail {
std::size_t encode_blocks_avx2(const std::uint8_t*, std::size_t, char*) noexcept {
    std::abort();
}
void encode_steps_avx2(const std::uint8_t*, std::size_t, char*) noexcept {
    std::abort();
}
std::size_t decode_blocks_avx2(const char*, std::size_t, std::uint8_t*, bool&) noexcept {
    std::abort();
}
bool decode_steps_avx2(const char*, std::size_t, std::uint8_t*) noexcept {
    std::abort();
}
}  // namespace base64url::detail

namespace utf8::detail {
bool is_valid_avx2(ByteView) noexcept {
    std::abort();
}
bool is_valid_ct_avx2(ByteView) noexcept {
    std::abort();
}
}  // namespace utf8::detail

}  // namespace veilmark
