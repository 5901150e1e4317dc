// AVX2 UTF-8 check: answers valid or not, 32 bytes per step; the scalar
// find_error reports where and how a rejected input fails.
//
// Every byte is judged together with the byte before it by three 16-entry
// tables, indexed by the previous byte's high nibble, its low nibble and the
// current byte's high nibble; each table entry is a set of fault classes and
// a pair is wrong when all three share a class. Two continuation bytes in a
// row are a fault unless the byte two or three back opens a 3- or 4-byte
// sequence, which a saturating subtraction finds; that expectation is XORed
// with the continuation-pair class, so both a missing and an unexpected
// continuation show. The input ends with a zero-padded block, so a sequence
// cut off at the end fails like one followed by ASCII. All-ASCII blocks skip
// the tables and only check that the previous block did not stop mid-sequence.
#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "codec_paths.hpp"

namespace veilmark::utf8::detail {
namespace {

constexpr std::size_t BLOCK = 32;

// Fault classes of a (previous byte, current byte) pair.
constexpr std::uint8_t TOO_SHORT = 1 << 0;   // lead byte not followed by a continuation
constexpr std::uint8_t TOO_LONG = 1 << 1;    // ASCII followed by a continuation
constexpr std::uint8_t OVERLONG_3 = 1 << 2;  // E0 80..9F
constexpr std::uint8_t TOO_LARGE = 1 << 3;   // F4 90..BF, F5..FF 90..BF
constexpr std::uint8_t SURROGATE = 1 << 4;   // ED A0..BF
constexpr std::uint8_t OVERLONG_2 = 1 << 5;  // C0, C1 with a continuation
// F0 80..8F and F5..FF 80..8F: one class, as both need previous high nibble F
// and current high nibble 8.
constexpr std::uint8_t OVERLONG_4_OR_TOO_LARGE = 1 << 6;
constexpr std::uint8_t TWO_CONTINUATIONS = 1 << 7;

constexpr std::uint8_t CONTINUATION_FOLLOWS = TOO_LONG | OVERLONG_2 | TWO_CONTINUATIONS;

constexpr std::array<std::uint8_t, 16> PREVIOUS_HIGH = {
    TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG,
    TWO_CONTINUATIONS, TWO_CONTINUATIONS, TWO_CONTINUATIONS, TWO_CONTINUATIONS,
    TOO_SHORT | OVERLONG_2,
    TOO_SHORT,
    TOO_SHORT | OVERLONG_3 | SURROGATE,
    TOO_SHORT | TOO_LARGE | OVERLONG_4_OR_TOO_LARGE,
};

constexpr std::uint8_t ANY_PREVIOUS_LOW = TOO_SHORT | TOO_LONG | TWO_CONTINUATIONS;
constexpr std::uint8_t ABOVE_F4 = TOO_LARGE | OVERLONG_4_OR_TOO_LARGE;

constexpr std::array<std::uint8_t, 16> PREVIOUS_LOW = {
    ANY_PREVIOUS_LOW | OVERLONG_3 | OVERLONG_2 | OVERLONG_4_OR_TOO_LARGE,
    ANY_PREVIOUS_LOW | OVERLONG_2,
    ANY_PREVIOUS_LOW,
    ANY_PREVIOUS_LOW,
    ANY_PREVIOUS_LOW | TOO_LARGE,
    ANY_PREVIOUS_LOW | ABOVE_F4,
    ANY_PREVIOUS_LOW | ABOVE_F4,
    ANY_PREVIOUS_LOW | ABOVE_F4,
    ANY_PREVIOUS_LOW | ABOVE_F4,
    ANY_PREVIOUS_LOW | ABOVE_F4,
    ANY_PREVIOUS_LOW | ABOVE_F4,
    ANY_PREVIOUS_LOW | ABOVE_F4,
    ANY_PREVIOUS_LOW | ABOVE_F4,
    ANY_PREVIOUS_LOW | ABOVE_F4 | SURROGATE,
    ANY_PREVIOUS_LOW | ABOVE_F4,
    ANY_PREVIOUS_LOW | ABOVE_F4,
};

constexpr std::array<std::uint8_t, 16> CURRENT_HIGH = {
    TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
    CONTINUATION_FOLLOWS | OVERLONG_3 | OVERLONG_4_OR_TOO_LARGE,
    CONTINUATION_FOLLOWS | OVERLONG_3 | TOO_LARGE,
    CONTINUATION_FOLLOWS | SURROGATE | TOO_LARGE,
    CONTINUATION_FOLLOWS | SURROGATE | TOO_LARGE,
    TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
};

__attribute__((target("avx2"))) inline __m256i both_lanes(const std::array<std::uint8_t, 16>& t) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

// The 32 bytes that precede each byte of `current` by `k` (1..3), the first
// ones taken from the end of `previous`.
template <int K>
__attribute__((target("avx2"))) inline __m256i preceding(__m256i current, __m256i previous) {
    return _mm256_alignr_epi8(current, _mm256_permute2x128_si256(previous, current, 0x21), 16 - K);
}

class Checker {
public:
    __attribute__((target("avx2"))) Checker()
        : previous_high_(both_lanes(PREVIOUS_HIGH)),
          previous_low_(both_lanes(PREVIOUS_LOW)),
          current_high_(both_lanes(CURRENT_HIGH)),
          nibble_(_mm256_set1_epi8(0x0F)),
          // Subtracting these (saturating) leaves a non-zero byte only where
          // a lead byte near the end of a block still needs continuations.
          open_at_end_(_mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                        -1, static_cast<char>(0xF0 - 1),
                                        static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1))),
          previous_(_mm256_setzero_si256()),
          open_(_mm256_setzero_si256()),
          faults_(_mm256_setzero_si256()) {}

    __attribute__((target("avx2"))) void feed(__m256i input) {
        if (_mm256_movemask_epi8(input) == 0) {
            faults_ = _mm256_or_si256(faults_, open_);
            open_ = _mm256_setzero_si256();
        } else {
            const __m256i prev1 = preceding<1>(input, previous_);
            const __m256i pair_faults = _mm256_and_si256(
                _mm256_and_si256(
                    _mm256_shuffle_epi8(previous_high_,
                                        _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble_)),
                    _mm256_shuffle_epi8(previous_low_, _mm256_and_si256(prev1, nibble_))),
                _mm256_shuffle_epi8(current_high_,
                                    _mm256_and_si256(_mm256_srli_epi16(input, 4), nibble_)));
            // Third byte of a sequence opened by E0..FF two back, fourth of
            // one opened by F0..FF three back.
            const __m256i third = _mm256_subs_epu8(preceding<2>(input, previous_),
                                                   _mm256_set1_epi8(static_cast<char>(0xE0 - 1)));
            const __m256i fourth = _mm256_subs_epu8(preceding<3>(input, previous_),
                                                    _mm256_set1_epi8(static_cast<char>(0xF0 - 1)));
            const __m256i expected = _mm256_and_si256(
                _mm256_cmpgt_epi8(_mm256_or_si256(third, fourth), _mm256_setzero_si256()),
                _mm256_set1_epi8(static_cast<char>(TWO_CONTINUATIONS)));
            faults_ = _mm256_or_si256(faults_, _mm256_xor_si256(pair_faults, expected));
            open_ = _mm256_subs_epu8(input, open_at_end_);
        }
        previous_ = input;
    }

    [[nodiscard]] __attribute__((target("avx2"))) bool clean() const {
        return _mm256_testz_si256(faults_, faults_) != 0;
    }

private:
    __m256i previous_high_;
    __m256i previous_low_;
    __m256i current_high_;
    __m256i nibble_;
    __m256i open_at_end_;
    __m256i previous_;
    __m256i open_;
    __m256i faults_;
};

}  // namespace

__attribute__((target("avx2"))) bool is_valid_avx2(ByteView bytes) noexcept {
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    Checker checker;
    std::size_t i = 0;
    for (; n - i >= BLOCK; i += BLOCK) {
        checker.feed(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    }
    // The rest, zero-padded; with nothing left this block of zeros still
    // catches a sequence left open at the very end.
    alignas(BLOCK) std::array<std::uint8_t, BLOCK> last{};
    if (n > i) std::memcpy(last.data(), p + i, n - i);
    checker.feed(_mm256_load_si256(reinterpret_cast<const __m256i*>(last.data())));
    return checker.clean();
}

}  // namespace veilmark::utf8::detail
