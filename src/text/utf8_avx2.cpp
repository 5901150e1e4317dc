// AVX2 UTF-8 check: answers valid or not, 32 bytes per step; the scalar
// find_error reports where and how a rejected input fails.
//
// Every byte is judged together with the byte before it by three 16-entry
// tables (utf8_classes.hpp), indexed by the previous byte's high nibble, its low nibble and the
// current byte's high nibble; each table entry is a set of fault classes and
// a pair is wrong when all three share a class. Two continuation bytes in a
// row are a fault unless the byte two or three back opens a 3- or 4-byte
// sequence, which a saturating subtraction finds; that expectation is XORed
// with the continuation-pair class, so both a missing and an unexpected
// continuation show. The input ends with a zero-padded block, so a sequence
// cut off at the end fails like one followed by ASCII. For public input,
// all-ASCII blocks skip the tables and only check that the previous block did
// not stop mid-sequence; for secret input every block takes the same
// instructions, and only the final verdict depends on the bytes.
#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "text/codec_paths.hpp"
#include "platform/declassify.hpp"
#include "text/utf8_classes.hpp"

namespace veilmark::utf8::detail {
namespace {

constexpr std::size_t BLOCK = 32;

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
          open_at_end_(_mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                        static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1),
                                        static_cast<char>(0xC0 - 1))),
          previous_(_mm256_setzero_si256()),
          open_(_mm256_setzero_si256()),
          faults_(_mm256_setzero_si256()) {}

    // AsciiShortcut: skip the tables for an all-ASCII block, a branch on
    // the bytes; never for secret input.
    template <bool AsciiShortcut>
    __attribute__((target("avx2"))) void feed(__m256i input) {
        if (AsciiShortcut && _mm256_movemask_epi8(input) == 0) {
            faults_ = _mm256_or_si256(faults_, open_);
            open_ = _mm256_setzero_si256();
        } else {
            const __m256i prev1 = preceding<1>(input, previous_);
            const __m256i pair_faults = _mm256_and_si256(
                _mm256_and_si256(_mm256_shuffle_epi8(previous_high_,
                                                     _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble_)),
                                 _mm256_shuffle_epi8(previous_low_, _mm256_and_si256(prev1, nibble_))),
                _mm256_shuffle_epi8(current_high_, _mm256_and_si256(_mm256_srli_epi16(input, 4), nibble_)));
            // Third byte of a sequence opened by E0..FF two back, fourth of
            // one opened by F0..FF three back.
            const __m256i third = _mm256_subs_epu8(preceding<2>(input, previous_),
                                                   _mm256_set1_epi8(static_cast<char>(0xE0 - 1)));
            const __m256i fourth = _mm256_subs_epu8(preceding<3>(input, previous_),
                                                    _mm256_set1_epi8(static_cast<char>(0xF0 - 1)));
            const __m256i expected =
                _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_or_si256(third, fourth), _mm256_setzero_si256()),
                                 _mm256_set1_epi8(static_cast<char>(TWO_CONTINUATIONS)));
            faults_ = _mm256_or_si256(faults_, _mm256_xor_si256(pair_faults, expected));
            if (AsciiShortcut) {
                open_ = _mm256_subs_epu8(input, open_at_end_);
            }
        }
        previous_ = input;
    }

    // The verdict, made public: the one value that may be branched on.
    [[nodiscard]] __attribute__((target("avx2"))) bool clean() const {
        int clean = _mm256_testz_si256(faults_, faults_);
        declassify(clean);
        return clean != 0;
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

template <bool AsciiShortcut>
__attribute__((target("avx2"))) bool check_blocks(ByteView bytes) noexcept {
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    Checker checker;
    std::size_t i = 0;
    for (; n - i >= BLOCK; i += BLOCK) {
        checker.feed<AsciiShortcut>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    }
    // The rest, zero-padded; with nothing left this block of zeros still
    // catches a sequence left open at the very end.
    alignas(BLOCK) std::array<std::uint8_t, BLOCK> last{};
    if (n > i) {
        std::memcpy(last.data(), p + i, n - i);
    }
    checker.feed<AsciiShortcut>(_mm256_load_si256(reinterpret_cast<const __m256i*>(last.data())));
    // `last` is left unwiped: it holds plaintext, never key material.
    return checker.clean();
}

}  // namespace

bool is_valid_avx2(ByteView bytes) noexcept {
    return check_blocks<true>(bytes);
}

bool is_valid_ct_avx2(ByteView bytes) noexcept {
    return check_blocks<false>(bytes);
}

}  // namespace veilmark::utf8::detail
