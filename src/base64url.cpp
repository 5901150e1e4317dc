#include "base64url.hpp"

#include <array>
#include <cstdint>

namespace veilmark::base64url {
namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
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

// Encodes `groups` whole 3-byte groups. A vector path can take a prefix of
// the groups and leave the rest to this loop.
void encode_groups(const std::uint8_t* in, std::size_t groups, char* out) noexcept {
    for (std::size_t g = 0; g < groups; ++g) {
        const std::uint32_t bits = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) |
                                   std::uint32_t{in[2]};
        out[0] = sextet(bits, 18);
        out[1] = sextet(bits, 12);
        out[2] = sextet(bits, 6);
        out[3] = sextet(bits, 0);
        in += GROUP_BYTES;
        out += GROUP_CHARS;
    }
}

// Decodes `groups` whole unpadded 4-character groups and returns the OR of
// every table entry read: INVALID_BIT is set in it when any character was
// outside the alphabet, and the bytes written are then meaningless.
[[nodiscard]] std::uint8_t decode_groups(const char* in, std::size_t groups,
                                         std::uint8_t* out) noexcept {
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

// Decodes the last group, which may be padded, and returns the number of
// bytes written (1..3), or 0 when the group is refused.
[[nodiscard]] std::size_t decode_last_group(const char* in, std::uint8_t* out) noexcept {
    if (in[3] != PAD) {
        return (decode_groups(in, 1, out) & INVALID_BIT) != 0 ? 0 : GROUP_BYTES;
    }
    const std::uint8_t a = value(in[0]);
    const std::uint8_t b = value(in[1]);
    if (in[2] == PAD) {
        if (((a | b) & INVALID_BIT) != 0 || (b & ONE_BYTE_SPARE_BITS) != 0) return 0;
        out[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        return 1;
    }
    const std::uint8_t c = value(in[2]);
    if (((a | b | c) & INVALID_BIT) != 0 || (c & TWO_BYTE_SPARE_BITS) != 0) return 0;
    out[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    out[1] = static_cast<std::uint8_t>(((b & ONE_BYTE_SPARE_BITS) << 4) | (c >> 2));
    return 2;
}

}  // namespace

std::size_t encode(ByteView in, char* out) noexcept {
    const std::size_t groups = in.size() / GROUP_BYTES;
    const std::size_t rest = in.size() % GROUP_BYTES;
    encode_groups(in.data(), groups, out);
    if (rest == 0) return groups * GROUP_CHARS;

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

std::expected<Bytes, VeilmarkError> decode(std::string_view piece) {
    if (piece.size() % GROUP_CHARS != 0) return std::unexpected(VeilmarkError::InvalidBase64);
    if (piece.empty()) return Bytes{};

    const std::size_t groups = piece.size() / GROUP_CHARS;
    Bytes out(groups * GROUP_BYTES);
    const std::size_t body = groups - 1;
    if ((decode_groups(piece.data(), body, out.data()) & INVALID_BIT) != 0) {
        return std::unexpected(VeilmarkError::InvalidBase64);
    }
    const std::size_t last = decode_last_group(piece.data() + body * GROUP_CHARS,
                                               out.data() + body * GROUP_BYTES);
    if (last == 0) return std::unexpected(VeilmarkError::InvalidBase64);
    out.resize(body * GROUP_BYTES + last);
    return out;
}

}  // namespace veilmark::base64url
