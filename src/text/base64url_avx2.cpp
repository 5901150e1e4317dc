// AVX2 kernels of the Base64url codec. Only this file is compiled for AVX2
// (per function); the dispatcher in base64url.cpp calls it only where
// cpu::avx2 is true.
//
// Encoding works on 24 input bytes per step: each 128-bit lane takes 12 bytes,
// a byte shuffle spreads every 3-byte group over one 32-bit word, two masked
// 16-bit multiplies move the four 6-bit fields into the four bytes of the
// word, and a 16-entry shuffle table adds the ASCII offset of each field's
// alphabet range. Decoding runs the other way on 32 characters per step:
// validity is the AND of two 16-entry class tables indexed by the high and the
// low nibble of each character (zero only for the 64 alphabet characters),
// values come from a per-high-nibble offset ("_" corrected on its own),
// multiply-adds pack 4 x 6 bits into 24, and a shuffle and a lane permute
// gather the 24 output bytes.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "text/codec_paths.hpp"

namespace veilmark::base64url::detail {
namespace {

constexpr std::size_t ENCODE_BLOCK_BYTES = 24;
// Two 16-byte loads at +0 and +12 cover a block; the second reads 4 bytes
// beyond it, so a block is encoded only while 28 bytes remain.
constexpr std::size_t ENCODE_READ_BYTES = 28;
constexpr std::size_t DECODE_BLOCK_CHARS = 32;

// Character classes for decoding: a character is in the alphabet exactly when
// the class bits of its high nibble and of its low nibble do not meet.
constexpr std::uint8_t ANY_LOW = 0x01;  // high nibble 0, 1, 8..F: nothing valid
constexpr std::uint8_t ROW_2 = 0x02;    // 0x2_: only 0x2D "-"
constexpr std::uint8_t ROW_3 = 0x04;    // 0x3_: only 0x30..0x39
constexpr std::uint8_t ROW_4_6 = 0x08;  // 0x4_, 0x6_: all but 0x40, 0x60
constexpr std::uint8_t ROW_5 = 0x10;    // 0x5_: 0x50..0x5A and 0x5F "_"
constexpr std::uint8_t ROW_7 = 0x20;    // 0x7_: 0x70..0x7A

constexpr std::array<std::uint8_t, 16> HIGH_CLASS = {
    ANY_LOW, ANY_LOW, ROW_2,   ROW_3,   ROW_4_6, ROW_5,   ROW_4_6, ROW_7,
    ANY_LOW, ANY_LOW, ANY_LOW, ANY_LOW, ANY_LOW, ANY_LOW, ANY_LOW, ANY_LOW,
};

// For each low nibble, the rows in which it is NOT an alphabet character.
constexpr std::array<std::uint8_t, 16> LOW_CLASS = [] {
    std::array<std::uint8_t, 16> table{};
    for (unsigned low = 0; low < 16; ++low) {
        unsigned bits = ANY_LOW;
        if (low != 0xD) {
            bits |= ROW_2;
        }
        if (low >= 0xA) {
            bits |= ROW_3;
        }
        if (low == 0x0) {
            bits |= ROW_4_6;
        }
        if (low >= 0xB && low != 0xF) {
            bits |= ROW_5;
        }
        if (low >= 0xB) {
            bits |= ROW_7;
        }
        table[low] = static_cast<std::uint8_t>(bits);
    }
    return table;
}();

// Value minus character, by high nibble: "-" 45 -> 62, digits 48 -> 52,
// capitals 65 -> 0, small letters 97 -> 26. "_" (95 -> 63) shares its row
// with capitals and gets UNDERSCORE_FIX on top of their offset.
constexpr std::array<std::int8_t, 16> DECODE_OFFSET = {
    0, 0, 17, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
};
constexpr std::int8_t UNDERSCORE_FIX = 33;  // -65 + 33 = -32 = 63 - 95

// Encoding: character minus value by range index. Index 0: 26..51 (small
// letters), 1..10: 52..61 (digits), 11: 62 ("-"), 12: 63 ("_"), 13: 0..25.
constexpr std::array<std::int8_t, 16> ENCODE_OFFSET = {
    71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -17, 32, 65, 0, 0,
};

__attribute__((target("avx2"))) inline __m256i both_lanes(const std::array<std::uint8_t, 16>& t) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

__attribute__((target("avx2"))) inline __m256i both_lanes(const std::array<std::int8_t, 16>& t) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

// Encodes the 24 bytes at `in` (reading 28) into 32 characters.
__attribute__((target("avx2"))) inline __m256i encode_block(const std::uint8_t* in) {
    // Per lane, groups (a, b, c) at 3k become words with bytes b, a, c, b:
    // the low half a:b holds fields 0 and 1, the high half b:c fields 2 and 3.
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4,
                                            3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i fields_0_2 = _mm256_set1_epi32(0x0FC0FC00);
    const __m256i shift_0_2 = _mm256_set1_epi32(0x04000040);  // >> 10 and >> 6 via mulhi
    const __m256i fields_1_3 = _mm256_set1_epi32(0x003F03F0);
    const __m256i shift_1_3 = _mm256_set1_epi32(0x01000010);  // << 4 and << 8 via mullo
    const __m256i last_small = _mm256_set1_epi8(51);
    const __m256i capitals_end = _mm256_set1_epi8(26);
    const __m256i capitals_index = _mm256_set1_epi8(13);
    const __m256i offsets = both_lanes(ENCODE_OFFSET);

    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
    const __m256i words =
        _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
    const __m256i even = _mm256_mulhi_epu16(_mm256_and_si256(words, fields_0_2), shift_0_2);
    const __m256i odd = _mm256_mullo_epi16(_mm256_and_si256(words, fields_1_3), shift_1_3);
    const __m256i values = _mm256_or_si256(even, odd);

    __m256i index = _mm256_subs_epu8(values, last_small);
    const __m256i capital = _mm256_cmpgt_epi8(capitals_end, values);
    index = _mm256_or_si256(index, _mm256_and_si256(capital, capitals_index));
    return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, index));
}

// Decodes 32 characters into the low 24 bytes of the result; characters
// outside the alphabet leave bits in `faults`.
__attribute__((target("avx2"))) inline __m256i decode_block(const char* in, __m256i& faults) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i high_class = both_lanes(HIGH_CLASS);
    const __m256i low_class = both_lanes(LOW_CLASS);
    const __m256i offsets = both_lanes(DECODE_OFFSET);
    const __m256i underscore = _mm256_set1_epi8('_');
    const __m256i underscore_fix = _mm256_set1_epi8(UNDERSCORE_FIX);
    const __m256i merge_pairs = _mm256_set1_epi32(0x01400140);   // a * 64 + b, c * 64 + d
    const __m256i merge_halves = _mm256_set1_epi32(0x00011000);  // ab * 4096 + cd
    // Per lane, the three payload bytes of each word, most significant first.
    const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0,
                                            6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);

    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    const __m256i low = _mm256_and_si256(text, nibble);
    faults = _mm256_or_si256(
        faults, _mm256_and_si256(_mm256_shuffle_epi8(high_class, high), _mm256_shuffle_epi8(low_class, low)));
    __m256i offset = _mm256_shuffle_epi8(offsets, high);
    offset = _mm256_add_epi8(offset, _mm256_and_si256(_mm256_cmpeq_epi8(text, underscore), underscore_fix));
    const __m256i values = _mm256_add_epi8(text, offset);
    const __m256i words = _mm256_madd_epi16(_mm256_maddubs_epi16(values, merge_pairs), merge_halves);
    return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, gather), join);
}

}  // namespace

__attribute__((target("avx2"))) std::size_t encode_blocks_avx2(const std::uint8_t* in, std::size_t n,
                                                               char* out) noexcept {
    std::size_t done = 0;
    while (n - done >= ENCODE_READ_BYTES) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done / 3 * 4), encode_block(in + done));
        done += ENCODE_BLOCK_BYTES;
    }
    // The whole groups of a short rest go through one more block, staged in
    // a zero-padded copy; what is left (0 to 2 bytes, or one group after a
    // rest of 27) is the scalar code's.
    const std::size_t groups = std::min(n - done, ENCODE_BLOCK_BYTES) / 3;
    if (groups != 0) {
        alignas(32) std::array<std::uint8_t, 32> staged{};
        std::memcpy(staged.data(), in + done, groups * 3);
        alignas(32) std::array<char, 32> text;
        _mm256_store_si256(reinterpret_cast<__m256i*>(text.data()), encode_block(staged.data()));
        std::memcpy(out + done / 3 * 4, text.data(), groups * 4);
        done += groups * 3;
    }
    return done;
}

__attribute__((target("avx2"))) void encode_steps_avx2(const std::uint8_t* in, std::size_t groups,
                                                       char* out) noexcept {
    constexpr std::size_t GROUPS_PER_STEP = ENCODE_BLOCK_BYTES / 3;
    for (std::size_t g = 0; g < groups; g += GROUPS_PER_STEP) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + g * 4), encode_block(in + g * 3));
    }
}

__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const char* in, std::size_t chars,
                                                               std::uint8_t* out, bool& bad) noexcept {
    __m256i faults = _mm256_setzero_si256();
    std::size_t done = 0;
    while (chars - done >= DECODE_BLOCK_CHARS) {
        const __m256i packed = decode_block(in + done, faults);
        std::uint8_t* dst = out + done / 4 * 3;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(packed));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), _mm256_extracti128_si256(packed, 1));
        done += DECODE_BLOCK_CHARS;
    }
    // A short rest of whole groups goes through one more block, staged after
    // "A"s (value 0, always valid) fill the rest of it.
    const std::size_t rest = (chars - done) / 4 * 4;
    if (rest != 0) {
        alignas(32) std::array<char, DECODE_BLOCK_CHARS> staged;
        staged.fill('A');
        std::memcpy(staged.data(), in + done, rest);
        alignas(32) std::array<std::uint8_t, DECODE_BLOCK_CHARS> bytes;
        _mm256_store_si256(reinterpret_cast<__m256i*>(bytes.data()), decode_block(staged.data(), faults));
        std::memcpy(out + done / 4 * 3, bytes.data(), rest / 4 * 3);
        done += rest;
    }
    bad = _mm256_testz_si256(faults, faults) == 0;
    return done;
}

__attribute__((target("avx2"))) bool decode_steps_avx2(const char* in, std::size_t chars,
                                                       std::uint8_t* out) noexcept {
    const __m256i lane = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                          19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    __m256i faults = _mm256_setzero_si256();
    for (std::size_t done = 0; done < chars; done += DECODE_BLOCK_CHARS) {
        __m256i step_faults = _mm256_setzero_si256();
        const __m256i packed = decode_block(in + done, step_faults);
        // Characters past `chars` belong to someone else and are not judged.
        const auto judged_chars = static_cast<char>(std::min(chars - done, DECODE_BLOCK_CHARS));
        const __m256i judged = _mm256_cmpgt_epi8(_mm256_set1_epi8(judged_chars), lane);
        faults = _mm256_or_si256(faults, _mm256_and_si256(step_faults, judged));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done / 4 * 3), packed);
    }
    return _mm256_testz_si256(faults, faults) != 0;
}

}  // namespace veilmark::base64url::detail
