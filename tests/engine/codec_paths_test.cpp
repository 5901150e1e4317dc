// The AVX2 paths of the Base64url codec and of the UTF-8 check against the
// scalar paths, on random and adversarial inputs. Every comparison is of the
// complete result: bytes written, accepted or refused.
#include "text/codec_paths.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "text/base64url.hpp"
#include "platform/cpu_features.hpp"
#include "veilmark/utf8.hpp"

namespace veilmark {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

#define REQUIRE_AVX2()                                \
    do {                                              \
        if (!cpu::avx2)                               \
            GTEST_SKIP() << "processor without AVX2"; \
    } while (0)

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
    Bytes out(n);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

// Lengths that put the end of the input on every side of the vector blocks
// (24 bytes / 32 characters per step, 28 bytes read per encoding step).
std::vector<std::size_t> interesting_lengths() {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 200; ++n) {
        lengths.push_back(n);
    }
    for (const std::size_t block : {24, 48, 72, 240, 744, 16392}) {
        for (std::size_t d = 0; d <= 6; ++d) {
            lengths.push_back(block + d);
            lengths.push_back(block - d);
        }
    }
    lengths.insert(lengths.end(), {16384, 16400, 24570});
    return lengths;
}

std::string encode_with(std::size_t (*encoder)(ByteView, char*) noexcept, const Bytes& in) {
    // Guard bytes after the encoding catch a write past its end.
    std::string out(base64url::encoded_length(in.size()) + 8, '#');
    const std::size_t written = encoder(in, out.data());
    EXPECT_EQ(written, base64url::encoded_length(in.size()));
    EXPECT_EQ(out.substr(written), std::string(8, '#'));
    out.resize(written);
    return out;
}

// The encoder for inputs followed by zeros and outputs with room to spare
// runs whole vector steps over both ends; the encoding is the scalar one
// and nothing beyond the slack is touched.
TEST(Base64urlPaths, EncodeWithSlackMatchesScalar) {
    std::mt19937_64 rng(11);
    for (const std::size_t n : interesting_lengths()) {
        SCOPED_TRACE(n);
        Bytes in = random_bytes(rng, n);
        const std::string expected = encode_with(base64url::detail::encode_scalar, in);
        in.resize(n + base64url::ENCODE_SLACK, 0);
        std::string out(expected.size() + base64url::ENCODE_SLACK + 8, '#');
        EXPECT_EQ(base64url::encode_with_slack(ByteView(in.data(), n), out.data()), expected.size());
        EXPECT_EQ(out.substr(0, expected.size()), expected);
        EXPECT_EQ(out.substr(expected.size() + base64url::ENCODE_SLACK), std::string(8, '#'));
    }
}

struct Decoded {
    std::optional<Bytes> bytes;
    bool operator==(const Decoded&) const = default;
};

Decoded decode_with(std::optional<std::size_t> (*decoder)(std::string_view, std::uint8_t*) noexcept,
                    std::string_view piece) {
    const std::size_t capacity = base64url::decoded_capacity(piece.size());
    Bytes out(capacity + 8, 0xA5);
    const auto length = decoder(piece, out.data());
    // Nothing beyond the room announced for the piece is ever written.
    for (std::size_t k = capacity; k < out.size(); ++k) {
        EXPECT_EQ(out[k], 0xA5) << piece.size();
    }
    if (!length) {
        return {};
    }
    out.resize(*length);
    return {out};
}

Decoded scalar_decode(std::string_view piece) {
    return decode_with(&base64url::detail::decode_scalar, piece);
}

// decode_with_slack on a copy of the piece followed by characters outside
// the alphabet, which it reads but must not judge; it writes nothing past
// its slack.
Decoded slack_decode(std::string_view piece) {
    std::string text(piece);
    text.append(base64url::DECODE_SLACK, '.');
    const std::size_t room = base64url::decoded_capacity(piece.size()) + base64url::DECODE_SLACK;
    Bytes out(room + 8, 0xA5);
    const auto length = base64url::decode_with_slack(std::string_view(text.data(), piece.size()), out.data());
    for (std::size_t k = room; k < out.size(); ++k) {
        EXPECT_EQ(out[k], 0xA5) << piece.size();
    }
    if (!length) {
        return {};
    }
    out.resize(*length);
    return {out};
}

// The vector path, whole and with slack; every comparison with the scalar
// path below covers both.
Decoded vector_decode(std::string_view piece) {
    const Decoded whole = decode_with(&base64url::detail::decode_avx2, piece);
    EXPECT_EQ(slack_decode(piece), whole) << piece;
    return whole;
}

TEST(Base64urlPaths, EncodingsAgreeAtEveryLength) {
    REQUIRE_AVX2();
    std::mt19937_64 rng(21);
    for (const std::size_t n : interesting_lengths()) {
        const Bytes data = random_bytes(rng, n);
        const std::string scalar = encode_with(&base64url::detail::encode_scalar, data);
        ASSERT_EQ(encode_with(&base64url::detail::encode_avx2, data), scalar) << n;
        ASSERT_EQ(vector_decode(scalar), Decoded{data}) << n;
        ASSERT_EQ(scalar_decode(scalar), Decoded{data}) << n;
    }
}

TEST(Base64urlPaths, EverySixBitValueInEveryBlockPosition) {
    REQUIRE_AVX2();
    // The 24-bit group v * 0x041041 encodes as four times the character of
    // value v; a lead-in of whole groups moves each value through every
    // 4-character position of a 32-character block.
    for (std::size_t shift = 0; shift < 24; shift += 3) {
        Bytes data(shift, 0x5A);
        for (std::uint32_t v = 0; v < 64; ++v) {
            const std::uint32_t group = v * 0x041041U;
            data.push_back(static_cast<std::uint8_t>(group >> 16));
            data.push_back(static_cast<std::uint8_t>(group >> 8));
            data.push_back(static_cast<std::uint8_t>(group));
        }
        const std::string scalar = encode_with(&base64url::detail::encode_scalar, data);
        ASSERT_EQ(encode_with(&base64url::detail::encode_avx2, data), scalar) << shift;
        ASSERT_NE(scalar.find("----"), std::string::npos);
        ASSERT_NE(scalar.find("____"), std::string::npos);
        ASSERT_EQ(vector_decode(scalar), Decoded{data}) << shift;
    }
}

// Every byte value at every position of the first two vector blocks and of
// the scalar tail: both paths give the same answer, and a character outside
// the alphabet in the unpadded body is refused by both.
TEST(Base64urlPaths, EveryByteAtEveryPosition) {
    REQUIRE_AVX2();
    std::mt19937_64 rng(5);
    for (const std::size_t n : {std::size_t{72}, std::size_t{73}, std::size_t{74}}) {
        const std::string text = encode_with(&base64url::detail::encode_scalar, random_bytes(rng, n));
        for (std::size_t at = 0; at < text.size(); ++at) {
            std::size_t refused = 0;
            for (int c = 0; c < 256; ++c) {
                std::string changed = text;
                changed[at] = static_cast<char>(c);
                const Decoded scalar = scalar_decode(changed);
                ASSERT_EQ(vector_decode(changed), scalar) << n << ' ' << at << ' ' << c;
                if (!scalar.bytes) {
                    ++refused;
                }
            }
            if (at + 4 < text.size()) {
                EXPECT_EQ(refused, 256 - ALPHABET.size()) << n << ' ' << at;
            }
        }
    }
}

TEST(Base64urlPaths, PaddingAndBlockEdgeVariants) {
    REQUIRE_AVX2();
    std::mt19937_64 rng(17);
    std::vector<std::string> pieces;
    for (const std::size_t n : {46, 47, 48, 49, 50, 94, 95, 96, 97}) {
        const std::string text = encode_with(&base64url::detail::encode_scalar, random_bytes(rng, n));
        pieces.push_back(text);
        pieces.push_back(text + "====");
        pieces.push_back(text.substr(0, text.size() - 1));
        pieces.push_back(text.substr(0, text.size() - 1) + "A");
        pieces.push_back(text.substr(0, text.size() - 2) + "==");
        pieces.push_back(text.substr(0, text.size() - 2) + "A=");
        pieces.push_back(text.substr(0, text.size() - 2) + "AB==");
        pieces.push_back(text.substr(0, text.size() - 4) + "AB==");
        pieces.push_back(text.substr(0, text.size() - 4) + "AAB=");
        pieces.push_back(text.substr(0, text.size() - 4) + "A===");
        // Pads, foreign and standard-alphabet characters at the block seams.
        for (const std::size_t at : {0, 15, 16, 31, 32, 33, 47, 63}) {
            if (at >= text.size()) {
                continue;
            }
            for (const char c : {'=', '+', '/', '.', '\n', '\0', '\x80', '\xff', '@', '`', '[', '{'}) {
                std::string changed = text;
                changed[at] = c;
                pieces.push_back(changed);
            }
        }
    }
    std::size_t accepted = 0;
    for (const std::string& piece : pieces) {
        const Decoded scalar = scalar_decode(piece);
        ASSERT_EQ(vector_decode(piece), scalar) << piece;
        if (scalar.bytes) {
            ++accepted;
        }
    }
    // The unchanged encodings and the two re-padded ones decode.
    EXPECT_GE(accepted, 9U);
    EXPECT_LT(accepted, pieces.size() / 2);
}

TEST(Base64urlPaths, RandomTextAgrees) {
    REQUIRE_AVX2();
    // Mostly alphabet characters with the odd stranger, so that both
    // acceptance and refusal happen at random depths.
    std::mt19937_64 rng(99);
    const std::string strangers = "=+/. \n\x80\xff";
    std::size_t accepted = 0;
    for (int round = 0; round < 4000; ++round) {
        const std::size_t chars = 4 * (rng() % 40);
        std::string piece;
        for (std::size_t k = 0; k < chars; ++k) {
            piece.push_back(rng() % 400 == 0 ? strangers[rng() % strangers.size()] : ALPHABET[rng() % 64]);
        }
        const Decoded scalar = scalar_decode(piece);
        ASSERT_EQ(vector_decode(piece), scalar) << piece;
        if (scalar.bytes) {
            ++accepted;
        }
    }
    EXPECT_GT(accepted, 1000U);
    EXPECT_LT(accepted, 4000U);
}

TEST(Base64urlSplit, MatchesWholeDecode) {
    std::mt19937_64 rng(8);
    constexpr std::size_t TAIL = 16;
    for (std::size_t head_size = 0; head_size <= 80; ++head_size) {
        const Bytes data = random_bytes(rng, head_size + TAIL);
        const std::string text = encode_with(&base64url::detail::encode_scalar, data);
        ASSERT_EQ(base64url::decoded_length(text), data.size());
        Bytes head(head_size);
        Bytes tail(TAIL);
        ASSERT_TRUE(base64url::decode_split(text, head, tail)) << head_size;
        EXPECT_EQ(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(head_size)), head);
        EXPECT_EQ(Bytes(data.end() - TAIL, data.end()), tail);
        // One byte too many or too few asked for, and a bad character in
        // the directly decoded part or in the tail, are refused.
        Bytes longer(head_size + 1);
        EXPECT_FALSE(base64url::decode_split(text, longer, tail));
        for (const std::size_t at : {std::size_t{0}, text.size() - 5}) {
            std::string broken = text;
            broken[at] = '+';
            EXPECT_FALSE(base64url::decode_split(broken, head, tail)) << head_size << ' ' << at;
        }
    }
}

TEST(Base64urlSplit, DecodedLength) {
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
        {"", 0},
        {"AAAA", 3},
        {"AAA=", 2},
        {"AA==", 1},
        {"AAAAAA==", 4},
        {"A", std::nullopt},
        {"AAAAA", std::nullopt},
    };
    for (const auto& [piece, length] : cases) {
        EXPECT_EQ(base64url::decoded_length(piece), length) << piece;
    }
}

// ---- UTF-8 ----

void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Valid text of about `n` bytes mixing all four sequence lengths and the
// code points next to every range edge.
std::string random_text(std::mt19937_64& rng, std::size_t n) {
    static constexpr std::array<std::uint32_t, 12> EDGES = {
        0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x3FFFF, 0x40000, 0xFFFFF, 0x10FFFF};
    std::string out;
    while (out.size() < n) {
        switch (rng() % 6) {
            case 0:
                append_code_point(out, static_cast<std::uint32_t>(rng() % 0x80));
                break;
            case 1:
                append_code_point(out, 0x80 + static_cast<std::uint32_t>(rng() % 0x780));
                break;
            case 2: {
                std::uint32_t cp = 0x800 + static_cast<std::uint32_t>(rng() % 0xF800);
                if (cp >= 0xD800 && cp < 0xE000) {
                    cp -= 0x800;
                }
                append_code_point(out, cp);
                break;
            }
            case 3:
                append_code_point(out, 0x10000 + static_cast<std::uint32_t>(rng() % 0x100000));
                break;
            case 4:
                append_code_point(out, EDGES[rng() % EDGES.size()]);
                break;
            default:
                out.append(rng() % 40, 'a');
                break;
        }
    }
    return out;
}

bool scalar_valid(std::string_view s) {
    return utf8::detail::is_valid_scalar(as_bytes(s));
}
// The vector check's answer, after checking that the branch-free checks for
// opened plaintext (vector and scalar) give the same one.
bool vector_valid(std::string_view s) {
    const bool shortcut = utf8::detail::is_valid_avx2(as_bytes(s));
    EXPECT_EQ(utf8::detail::is_valid_ct_avx2(as_bytes(s)), shortcut) << "branch-free vector check";
    EXPECT_EQ(utf8::detail::is_valid_ct_scalar(as_bytes(s)), shortcut) << "branch-free scalar check";
    return shortcut;
}

TEST(Utf8Paths, RandomTextAndEveryTruncation) {
    REQUIRE_AVX2();
    std::mt19937_64 rng(41);
    for (std::size_t n = 0; n <= 200; ++n) {
        const std::string text = random_text(rng, n);
        ASSERT_TRUE(vector_valid(text)) << n;
        // Cutting anywhere, also inside a sequence or on a block edge.
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            const std::string_view part(text.data(), cut);
            ASSERT_EQ(vector_valid(part), scalar_valid(part)) << n << ' ' << cut;
        }
    }
}

TEST(Utf8Paths, OneChangedByteAnywhere) {
    REQUIRE_AVX2();
    std::mt19937_64 rng(43);
    const std::array<std::uint8_t, 16> adversarial = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                                      0xC0, 0xC1, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xF5};
    std::size_t refused = 0;
    for (int round = 0; round < 60; ++round) {
        const std::string text = random_text(rng, 20 + rng() % 140);
        for (std::size_t at = 0; at < text.size(); ++at) {
            for (const std::uint8_t b : adversarial) {
                std::string changed = text;
                changed[at] = static_cast<char>(b);
                const bool scalar = scalar_valid(changed);
                ASSERT_EQ(vector_valid(changed), scalar) << round << ' ' << at << ' ' << int{b};
                if (!scalar) {
                    ++refused;
                }
            }
        }
    }
    EXPECT_GT(refused, 1000U);
}

// Every two- and three-byte combination behind ASCII runs that put it across
// the 16-byte lane edge and the 32-byte block edge, and at the very end.
TEST(Utf8Paths, AllShortSequencesAtBlockEdges) {
    REQUIRE_AVX2();
    for (const std::size_t lead_in : {std::size_t{14}, std::size_t{30}, std::size_t{62}}) {
        std::string text(lead_in + 3, 'a');
        for (int a = 0x80; a < 0x100; ++a) {
            for (int b = 0; b < 0x100; ++b) {
                text[lead_in] = static_cast<char>(a);
                text[lead_in + 1] = static_cast<char>(b);
                text[lead_in + 2] = 'a';
                ASSERT_EQ(vector_valid(text), scalar_valid(text)) << lead_in << ' ' << a << ' ' << b;
                const std::string_view end(text.data(), lead_in + 2);
                ASSERT_EQ(vector_valid(end), scalar_valid(end)) << lead_in << ' ' << a << ' ' << b;
                if (a < 0xE0) {
                    continue;
                }
                for (int c = 0x70; c < 0xD0; ++c) {
                    text[lead_in + 2] = static_cast<char>(c);
                    ASSERT_EQ(vector_valid(text), scalar_valid(text))
                        << lead_in << ' ' << a << ' ' << b << ' ' << c;
                }
            }
        }
    }
}

TEST(Utf8Paths, FourByteSequencesAtBlockEdges) {
    REQUIRE_AVX2();
    const std::array<int, 10> seconds = {0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xF4, 0x41};
    const std::array<int, 5> laters = {0x7F, 0x80, 0xBF, 0xC0, 0xF0};
    for (std::size_t lead_in = 26; lead_in <= 33; ++lead_in) {
        std::string text(lead_in + 5, 'z');
        for (int a = 0xEE; a < 0x100; ++a) {
            for (const int b : seconds) {
                for (const int c : laters) {
                    for (const int d : laters) {
                        text[lead_in] = static_cast<char>(a);
                        text[lead_in + 1] = static_cast<char>(b);
                        text[lead_in + 2] = static_cast<char>(c);
                        text[lead_in + 3] = static_cast<char>(d);
                        ASSERT_EQ(vector_valid(text), scalar_valid(text))
                            << lead_in << ' ' << a << ' ' << b << ' ' << c << ' ' << d;
                    }
                }
            }
        }
    }
}

TEST(Utf8Paths, PublicCheckMatchesFindError) {
    // Whichever path this processor takes, is_valid and find_error agree.
    std::mt19937_64 rng(47);
    for (int round = 0; round < 2000; ++round) {
        std::string text = random_text(rng, rng() % 300);
        if (!text.empty() && rng() % 2 == 0) {
            text[rng() % text.size()] = static_cast<char>(rng());
        }
        EXPECT_EQ(utf8::is_valid(as_bytes(text)), !utf8::find_error(as_bytes(text)).has_value());
        EXPECT_EQ(utf8::is_valid_ct(as_bytes(text)), !utf8::find_error(as_bytes(text)).has_value());
    }
}

}  // namespace
}  // namespace veilmark
