/*
 * Tests the base64url codec against fixed encodings, against text it must refuse with
 * InvalidBase64, against a bit-by-bit reference encoder on random data of many lengths, and
 * against every one-character change to short encodings. encode_string sizes its buffer with
 * encoded_length and checks that encode writes exactly that many characters. All decoding goes
 * through test::decode_piece, whose result is read with has_value, error and dereference.
 */
#include "text/base64url.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace veilmark::base64url {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reference: six bits at a time, then pad to a multiple of four.
std::string reference_encode(const Bytes& in) {
    std::string out;
    // Shifting left pushes bytes already emitted out of the top of acc; only the low `bits` bits
    // are unread, and bits never exceeds 12, so nothing still needed is lost.
    std::uint32_t acc = 0;
    int bits = 0;
    for (const std::uint8_t b : in) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(ALPHABET[(acc >> bits) & 0x3F]);
        }
    }
    if (bits > 0) {
        // The leftover 2 or 4 bits are moved to the top of a six-bit character, with zeros below.
        // For "f" (0x66), 011001 gives 'Z', then the leftover 10 becomes 100000, which is 32, 'g'.
        out.push_back(ALPHABET[(acc << (6 - bits)) & 0x3F]);
    }
    // One input byte in the last group leaves two characters and "==", two bytes leave three and
    // "=".
    while (out.size() % 4 != 0) {
        out.push_back('=');
    }
    return out;
}

std::string encode_string(const Bytes& in) {
    std::string out(encoded_length(in.size()), '\0');
    const std::size_t written = encode(in, out.data());
    // Catches any disagreement between encoded_length and the count encode reports.
    EXPECT_EQ(written, out.size());
    return out;
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
    Bytes out(n);
    for (auto& b : out) {
        // Only the low byte of each 64-bit draw is kept.
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

Bytes bytes_of(std::string_view text) {
    const ByteView view = as_bytes(text);
    return {view.begin(), view.end()};
}

TEST(Base64urlCodec, KnownEncodings) {
    // 0xfb and 0xff map to '-' and '_', which confirms the URL alphabet. The zero bytes check
    // padding on all-zero data.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "-_8="},
        {"\xff\xff\xff", "____"},
        {"\xfb\xef\xbe", "----"},
        {std::string(1, '\0'), "AA=="},
        {std::string(2, '\0'), "AAA="},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(encode_string(bytes_of(plain)), text);
        const auto decoded = test::decode_piece(text);
        ASSERT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(*decoded, bytes_of(plain)) << text;
    }
}

TEST(Base64urlCodec, RefusesNonCanonicalOrForeignText) {
    // "AB==" is refused because B is 1, which sets a bit among the four unused low bits of a
    // one-byte group. Canonical text needs those bits to be zero.
    const std::vector<std::string> refused = {
        "Zg",        // missing padding
        "Zm8",       // missing padding
        "Zg=",       // length not a multiple of 4
        "Zm9vY",     // length not a multiple of 4
        "Zg==Zm9v",  // "=" inside
        "Z=9v",      // "=" inside the last group
        "Zm=v",      // "=" third with a data character fourth
        "=AAA",      // "=" first
        "A===",      // three pads
        "====",      // only pads
        "Zm9v====",  // a whole group of pads
        "Zm+v",      // standard alphabet
        "Zm/v",
        "Zm9 ",  // whitespace
        "Zm9\t",    "Zm9\r",
        "Zm9\n",    "Zm9v\n",
        "AB==",  // unused bits set (one byte)
        "AP==",
        "AAB=",  // unused bits set (two bytes)
        "AAD=",     "Zm9vYh==",
        "Zm\x80v",  // non-ASCII bytes
        "Zm\xffv",  std::string("Zm\0v", 4),
        "Zm.v",
    };
    for (const auto& text : refused) {
        const auto decoded = test::decode_piece(text);
        ASSERT_FALSE(decoded.has_value()) << text;
        EXPECT_EQ(decoded.error(), VeilmarkError::InvalidBase64) << text;
    }
}

TEST(Base64urlCodec, EmptyPieceIsNoBytes) {
    const auto decoded = test::decode_piece("");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->empty());
}

TEST(Base64urlCodec, RoundTripsAndMatchesReference) {
    std::mt19937_64 rng(7);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 300; ++n) {
        lengths.push_back(n);
    }
    // Every length from 0 to 300 covers each remainder mod 3 many times. The four long lengths sit
    // on both sides of 16384.
    lengths.insert(lengths.end(), {16383, 16384, 16400, 16401});
    for (const std::size_t n : lengths) {
        const Bytes data = random_bytes(rng, n);
        const std::string text = encode_string(data);
        ASSERT_EQ(text, reference_encode(data)) << n;
        const auto decoded = test::decode_piece(text);
        ASSERT_TRUE(decoded.has_value()) << n;
        ASSERT_EQ(*decoded, data) << n;
    }
}

// A bad character far into a long piece must still be caught, wherever it is.
TEST(Base64urlCodec, RefusesOneBadCharacterInLongPiece) {
    std::mt19937_64 rng(11);
    const std::string text = encode_string(random_bytes(rng, 16400));
    // A 16400-byte input encodes to 21868 characters. Position size - 5 lies in the next-to-last
    // group, which is all data.
    for (const std::size_t at : {std::size_t{0}, std::size_t{5}, text.size() / 2, text.size() - 5}) {
        for (const char bad : {'=', '+', '/', '\n'}) {
            std::string broken = text;
            broken[at] = bad;
            EXPECT_FALSE(test::decode_piece(broken).has_value()) << at << ' ' << bad;
        }
    }
}

// Canonical: changing any one character never yields the same bytes.
TEST(Base64urlCodec, EverySingleCharacterChangeIsDetected) {
    std::mt19937_64 rng(3);
    for (std::size_t n = 1; n <= 9; ++n) {
        const Bytes data = random_bytes(rng, n);
        const std::string text = encode_string(data);
        for (std::size_t at = 0; at < text.size(); ++at) {
            // Every byte value is tried at every position. A change may still decode when it gives
            // another valid character, but it must then give different bytes. That holds only
            // because the padding and unused bits are fixed.
            for (int c = 0; c < 256; ++c) {
                if (static_cast<char>(c) == text[at]) {
                    continue;
                }
                std::string changed = text;
                changed[at] = static_cast<char>(c);
                const auto decoded = test::decode_piece(changed);
                if (decoded) {
                    ASSERT_NE(*decoded, data) << changed;
                }
            }
        }
    }
}

}  // namespace
}  // namespace veilmark::base64url
