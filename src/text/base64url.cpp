#include "text/base64url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "text/codec_paths.hpp"
#include "platform/cpu_features.hpp"

namespace veilmark::base64url {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char PAD = '=';
constexpr std::size_t GROUP_CHARS = 4;
constexpr std::size_t GROUP_BYTES = 3;
constexpr std::uint32_t SIXTET = 0x3F;
constexpr std::uint32_t OCTET = 0xFF;

// Decode table marker for every byte outside the alphabet, "=" included. Valid
// entries are below 64, so OR-ing a group's entries and testing this bit
// catches any bad character in it without a branch per character.
constexpr std::uint8_t INVALID = 0xFF;
constexpr std::uint8_t INVALID_BIT = 0x80;

// Unused low bits of the last data character of a 1-byte and a 2-byte tail.
constexpr std::uint8_t ONE_BYTE_SPARE_BITS = 0x0F;
constexpr std::uint8_t TWO_BYTE_SPARE_BITS = 0x03;

// Largest tail decode_split takes, and the groups that can cover it.
constexpr std::size_t MAX_SPLIT_TAIL = 48;
constexpr std::size_t SPLIT_SCRATCH = MAX_SPLIT_TAIL + 2 * GROUP_BYTES;

constexpr std::array<std::uint8_t, 256> DECODE = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(INVALID);
    for (std::size_t v = 0; v < ALPHABET.size(); ++v) {
        table[static_cast<unsigned char>(ALPHABET[v])] = static_cast<std::uint8_t>(v);
    }
    return table;
}();

[[nodiscard]] inline char sextet(std::uint32_t bits, unsigned shift) noexcept {
    return ALPHABET[(bits >> shift) & SIXTET];
}

[[nodiscard]] inline std::uint8_t value(char c) noexcept {
    return DECODE[static_cast<unsigned char>(c)];
}

// Encodes `groups` whole 3-byte groups.
void encode_groups(const std::uint8_t* in, std::size_t groups, char* out) noexcept {
    for (std::size_t g = 0; g < groups; ++g) {
        const std::uint32_t bits =
            (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | std::uint32_t{in[2]};
        out[0] = sextet(bits, 18);
        out[1] = sextet(bits, 12);
        out[2] = sextet(bits, 6);
        out[3] = sextet(bits, 0);
        in += GROUP_BYTES;
        out += GROUP_CHARS;
    }
}

// Encodes what a vector kernel left over: the bytes from `done` (a multiple
// of 3) on, the padded last group included.
std::size_t encode_rest(ByteView in, char* out, std::size_t done) noexcept {
    const std::size_t groups = in.size() / GROUP_BYTES;
    const std::size_t rest = in.size() % GROUP_BYTES;
    const std::size_t done_groups = done / GROUP_BYTES;
    encode_groups(in.data() + done, groups - done_groups, out + done_groups * GROUP_CHARS);
    if (rest == 0) {
        return groups * GROUP_CHARS;
    }

    const std::uint8_t* tail = in.data() + groups * GROUP_BYTES;
    char* dst = out + groups * GROUP_CHARS;
    const std::uint32_t second = rest == 2 ? std::uint32_t{tail[1]} : 0;
    const std::uint32_t bits = (std::uint32_t{tail[0]} << 16) | (second << 8);
    dst[0] = sextet(bits, 18);
    dst[1] = sextet(bits, 12);
    dst[2] = rest == 2 ? sextet(bits, 6) : PAD;
    dst[3] = PAD;
    return (groups + 1) * GROUP_CHARS;
}

// Decodes `groups` whole unpadded 4-character groups and returns the OR of
// every table entry read: INVALID_BIT is set in it when any character was
// outside the alphabet, and the bytes written are then meaningless.
[[nodiscard]] std::uint8_t decode_groups(const char* in, std::size_t groups, std::uint8_t* out) noexcept {
    std::uint8_t seen = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        const std::uint8_t a = value(in[0]);
        const std::uint8_t b = value(in[1]);
        const std::uint8_t c = value(in[2]);
        const std::uint8_t d = value(in[3]);
        seen |= static_cast<std::uint8_t>(a | b | c | d);
        const std::uint32_t bits =
            (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        out[0] = static_cast<std::uint8_t>((bits >> 16) & OCTET);
        out[1] = static_cast<std::uint8_t>((bits >> 8) & OCTET);
        out[2] = static_cast<std::uint8_t>(bits & OCTET);
        in += GROUP_CHARS;
        out += GROUP_BYTES;
    }
    return seen;
}

// Decodes whole unpadded groups on the chosen path; false when any character
// is outside the alphabet.
template <bool Vector>
[[nodiscard]] bool decode_body(const char* in, std::size_t groups, std::uint8_t* out) noexcept {
    std::size_t done_chars = 0;
    bool bad = false;
    if constexpr (Vector) {
        done_chars = detail::decode_blocks_avx2(in, groups * GROUP_CHARS, out, bad);
    }
    const std::size_t done_groups = done_chars / GROUP_CHARS;
    const std::uint8_t seen =
        decode_groups(in + done_chars, groups - done_groups, out + done_groups * GROUP_BYTES);
    return !bad && (seen & INVALID_BIT) == 0;
}

[[nodiscard]] bool decode_body(const char* in, std::size_t groups, std::uint8_t* out) noexcept {
    return cpu::avx2 ? decode_body<true>(in, groups, out) : decode_body<false>(in, groups, out);
}

// Decodes the last group, which may be padded, and returns the number of
// bytes written (1..3), or 0 when the group is refused.
[[nodiscard]] std::size_t decode_last_group(const char* in, std::uint8_t* out) noexcept {
    if (in[3] != PAD) {
        return (decode_groups(in, 1, out) & INVALID_BIT) != 0 ? 0 : GROUP_BYTES;
    }
    const std::uint8_t a = value(in[0]);
    const std::uint8_t b = value(in[1]);
    if (in[2] == PAD) {
        if (((a | b) & INVALID_BIT) != 0 || (b & ONE_BYTE_SPARE_BITS) != 0) {
            return 0;
        }
        out[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        return 1;
    }
    const std::uint8_t c = value(in[2]);
    if (((a | b | c) & INVALID_BIT) != 0 || (c & TWO_BYTE_SPARE_BITS) != 0) {
        return 0;
    }
    out[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    out[1] = static_cast<std::uint8_t>(((b & ONE_BYTE_SPARE_BITS) << 4) | (c >> 2));
    return 2;
}

template <bool Vector>
[[nodiscard]] std::optional<std::size_t> decode_piece(std::string_view piece, std::uint8_t* out) noexcept {
    if (piece.size() % GROUP_CHARS != 0) {
        return std::nullopt;
    }
    if (piece.empty()) {
        return 0;
    }
    const std::size_t body = piece.size() / GROUP_CHARS - 1;
    if (!decode_body<Vector>(piece.data(), body, out)) {
        return std::nullopt;
    }
    const std::size_t last = decode_last_group(piece.data() + body * GROUP_CHARS, out + body * GROUP_BYTES);
    if (last == 0) {
        return std::nullopt;
    }
    return body * GROUP_BYTES + last;
}

}  // namespace

namespace detail {

std::size_t encode_scalar(ByteView in, char* out) noexcept {
    return encode_rest(in, out, 0);
}

std::size_t encode_avx2(ByteView in, char* out) noexcept {
    return encode_rest(in, out, encode_blocks_avx2(in.data(), in.size(), out));
}

std::optional<std::size_t> decode_scalar(std::string_view piece, std::uint8_t* out) noexcept {
    return decode_piece<false>(piece, out);
}

std::optional<std::size_t> decode_avx2(std::string_view piece, std::uint8_t* out) noexcept {
    return decode_piece<true>(piece, out);
}

}  // namespace detail

std::optional<std::size_t> decoded_length(std::string_view piece) noexcept {
    if (piece.size() % GROUP_CHARS != 0) {
        return std::nullopt;
    }
    std::size_t length = decoded_capacity(piece.size());
    if (!piece.empty() && piece.back() == PAD) {
        --length;
        if (piece[piece.size() - 2] == PAD) {
            --length;
        }
    }
    return length;
}

std::size_t encode(ByteView in, char* out) noexcept {
    return cpu::avx2 ? detail::encode_avx2(in, out) : detail::encode_scalar(in, out);
}

std::size_t encode_with_slack(ByteView in, char* out) noexcept {
    if (!cpu::avx2) {
        return detail::encode_scalar(in, out);
    }
    // The zeros after the input complete a short last group as padding
    // would; only the "=" characters remain to be written.
    const std::size_t length = encoded_length(in.size());
    detail::encode_steps_avx2(in.data(), length / GROUP_CHARS, out);
    switch (in.size() % GROUP_BYTES) {
        case 1:
            out[length - 2] = PAD;
            out[length - 1] = PAD;
            break;
        case 2:
            out[length - 1] = PAD;
            break;
        default:
            break;
    }
    return length;
}

std::optional<std::size_t> decode_into(std::string_view piece, std::uint8_t* out) noexcept {
    return cpu::avx2 ? detail::decode_avx2(piece, out) : detail::decode_scalar(piece, out);
}

std::optional<std::size_t> decode_with_slack(std::string_view piece, std::uint8_t* out) noexcept {
    if (!cpu::avx2) {
        return detail::decode_scalar(piece, out);
    }
    if (piece.size() % GROUP_CHARS != 0) {
        return std::nullopt;
    }
    if (piece.empty()) {
        return 0;
    }
    // Every group but the last, which alone may carry padding.
    const std::size_t body = piece.size() / GROUP_CHARS - 1;
    if (!detail::decode_steps_avx2(piece.data(), body * GROUP_CHARS, out)) {
        return std::nullopt;
    }
    const std::size_t last = decode_last_group(piece.data() + body * GROUP_CHARS, out + body * GROUP_BYTES);
    if (last == 0) {
        return std::nullopt;
    }
    return body * GROUP_BYTES + last;
}

bool decode_split(std::string_view piece, std::span<std::uint8_t> head,
                  std::span<std::uint8_t> tail) noexcept {
    const auto length = decoded_length(piece);
    if (!length || *length != head.size() + tail.size() || tail.size() > MAX_SPLIT_TAIL) {
        return false;
    }
    if (piece.empty()) {
        return true;
    }
    // Groups whose three bytes all fall into `head` go there directly; the
    // padded last group is never among them. The rest, at most the tail and
    // two head bytes, go through a small scratch buffer.
    const std::size_t groups = piece.size() / GROUP_CHARS;
    const std::size_t direct = std::min(head.size() / GROUP_BYTES, groups - 1);
    if (!decode_body(piece.data(), direct, head.data())) {
        return false;
    }
    std::array<std::uint8_t, SPLIT_SCRATCH> scratch{};
    const auto rest = decode_into(piece.substr(direct * GROUP_CHARS), scratch.data());
    if (!rest) {
        return false;
    }
    const std::size_t head_rest = head.size() - direct * GROUP_BYTES;
    std::copy_n(scratch.data(), head_rest, head.begin() + static_cast<std::ptrdiff_t>(direct * GROUP_BYTES));
    std::copy_n(scratch.data() + head_rest, tail.size(), tail.begin());
    return true;
}

}  // namespace veilmark::base64url
