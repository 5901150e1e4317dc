#include "veilmark/utf8.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "text/codec_paths.hpp"
#include "platform/cpu_features.hpp"
#include "platform/declassify.hpp"
#include "text/utf8_classes.hpp"

namespace veilmark::utf8 {
namespace {

// Both ends of the continuation range 80..BF.
constexpr std::uint8_t CONT_LO = 0x80;
constexpr std::uint8_t CONT_HI = 0xBF;

// The high bit of every byte in a 64-bit word.
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
constexpr std::size_t WORD_BYTES = sizeof(std::uint64_t);

// What a lead byte demands: the total sequence length (0 when the byte cannot
// start a sequence) and the range of the second byte, which is where overlong
// forms, surrogates and code points above U+10FFFF are ruled out.
struct Lead {
    std::uint8_t length;
    std::uint8_t second_lo;
    std::uint8_t second_hi;
};

[[nodiscard]] constexpr Lead classify(std::uint8_t b) noexcept {
    if (b < 0xC2) {
        return {0, 0, 0};  // continuation bytes and the overlong C0, C1
    }
    if (b < 0xE0) {
        return {2, CONT_LO, CONT_HI};
    }
    if (b == 0xE0) {
        return {3, 0xA0, CONT_HI};  // below A0 is overlong
    }
    if (b == 0xED) {
        return {3, CONT_LO, 0x9F};  // above 9F encodes a surrogate
    }
    if (b < 0xF0) {
        return {3, CONT_LO, CONT_HI};
    }
    if (b == 0xF0) {
        return {4, 0x90, CONT_HI};  // below 90 is overlong
    }
    if (b < 0xF4) {
        return {4, CONT_LO, CONT_HI};
    }
    if (b == 0xF4) {
        return {4, CONT_LO, 0x8F};  // above 8F is past U+10FFFF
    }
    return {0, 0, 0};
}

// Number of leading ASCII bytes in [p, p + n), a word at a time.
[[nodiscard]] std::size_t ascii_prefix(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t i = 0;
    while (n - i >= WORD_BYTES) {
        std::uint64_t word;
        std::memcpy(&word, p + i, WORD_BYTES);
        const std::uint64_t high = word & HIGH_BITS;
        if (high != 0) {
            const int bit =
                std::endian::native == std::endian::little ? std::countr_zero(high) : std::countl_zero(high);
            return i + static_cast<std::size_t>(bit) / 8;
        }
        i += WORD_BYTES;
    }
    while (i < n && p[i] < CONT_LO) {
        ++i;
    }
    return i;
}

// Outcome of reading one non-ASCII sequence.
struct Step {
    std::size_t consumed;  // whole sequence length when ok, else the maximal subpart
    bool ok;
    bool incomplete;
};

// Reads the sequence starting at p[0], a byte of 0x80 or above; n >= 1.
[[nodiscard]] Step read_sequence(const std::uint8_t* p, std::size_t n) noexcept {
    const Lead lead = classify(p[0]);
    if (lead.length == 0) {
        return {1, false, false};
    }
    std::uint8_t lo = lead.second_lo;
    std::uint8_t hi = lead.second_hi;
    for (std::size_t k = 1; k < lead.length; ++k) {
        if (k == n) {
            return {k, false, true};
        }
        if (p[k] < lo || p[k] > hi) {
            return {k, false, false};
        }
        lo = CONT_LO;
        hi = CONT_HI;
    }
    return {lead.length, true, false};
}

}  // namespace

std::optional<Utf8Error> find_error(ByteView bytes) noexcept {
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (;;) {
        i += ascii_prefix(p + i, n - i);
        if (i == n) {
            return std::nullopt;
        }
        const Step step = read_sequence(p + i, n - i);
        if (!step.ok) {
            return Utf8Error{i, static_cast<std::uint8_t>(step.consumed), step.incomplete};
        }
        i += step.consumed;
    }
}

namespace detail {

bool is_valid_scalar(ByteView bytes) noexcept {
    return !find_error(bytes).has_value();
}

namespace {

// A 16-entry byte table held in two words, so that looking an entry up is
// arithmetic on registers rather than a load from an address the index picks.
struct PackedTable {
    std::uint64_t low;   // entries 0..7
    std::uint64_t high;  // entries 8..15
};

[[nodiscard]] constexpr PackedTable pack(const std::array<std::uint8_t, 16>& table) noexcept {
    PackedTable packed{0, 0};
    for (std::size_t i = 0; i < WORD_BYTES; ++i) {
        packed.low |= std::uint64_t{table[i]} << (8 * i);
        packed.high |= std::uint64_t{table[i + WORD_BYTES]} << (8 * i);
    }
    return packed;
}

[[nodiscard]] inline std::uint32_t entry(PackedTable table, std::uint32_t nibble) noexcept {
    const std::uint64_t pick_high = 0 - std::uint64_t{nibble >> 3};  // all ones for 8..15
    const std::uint64_t word = (table.low & ~pick_high) | (table.high & pick_high);
    return static_cast<std::uint32_t>(word >> (8 * (nibble & 7))) & 0xFF;
}

constexpr PackedTable PACKED_PREVIOUS_HIGH = pack(PREVIOUS_HIGH);
constexpr PackedTable PACKED_PREVIOUS_LOW = pack(PREVIOUS_LOW);
constexpr PackedTable PACKED_CURRENT_HIGH = pack(CURRENT_HIGH);

}  // namespace

bool is_valid_ct_scalar(ByteView bytes) noexcept {
    // The vector check's rule, one byte at a time. One position past the end
    // reads as a zero byte, which closes a sequence left open there: its lead
    // is at most three bytes back.
    std::uint32_t previous1 = 0;
    std::uint32_t previous2 = 0;
    std::uint32_t previous3 = 0;
    std::uint32_t faults = 0;
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i <= n; ++i) {
        const std::uint32_t current = i < n ? bytes[i] : 0;
        const std::uint32_t pair = entry(PACKED_PREVIOUS_HIGH, previous1 >> 4) &
                                   entry(PACKED_PREVIOUS_LOW, previous1 & 0x0F) &
                                   entry(PACKED_CURRENT_HIGH, current >> 4);
        // A continuation is expected where E0..FF stands two back or F0..FF
        // three back: the carry out of the low byte says so.
        const std::uint32_t expected = (((previous2 + 0x20) | (previous3 + 0x10)) >> 8) * TWO_CONTINUATIONS;
        faults |= pair ^ expected;
        previous3 = previous2;
        previous2 = previous1;
        previous1 = current;
    }
    // The verdict, made public: the one value that may be branched on.
    declassify(faults);
    return faults == 0;
}

}  // namespace detail

bool is_valid_ct(ByteView bytes) noexcept {
    return cpu::avx2 ? detail::is_valid_ct_avx2(bytes) : detail::is_valid_ct_scalar(bytes);
}

bool is_valid(ByteView bytes) noexcept {
    // Below two blocks the word-at-a-time scalar pass is the quicker one
    // (purposes, small payloads); both give the same answer.
    constexpr std::size_t VECTOR_FROM = 64;
    return cpu::avx2 && bytes.size() >= VECTOR_FROM ? detail::is_valid_avx2(bytes)
                                                    : detail::is_valid_scalar(bytes);
}

}  // namespace veilmark::utf8
