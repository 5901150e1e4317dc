#include "veilmark/utf8.hpp"
#include "text/codec_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace veilmark::utf8 {
namespace {

using namespace std::string_literals;

struct Expected {
    std::size_t index;
    std::uint8_t length;
    bool incomplete;
};

struct Case {
    std::string name;
    std::string bytes;
    std::optional<Expected> error;
};

void expect_result(std::string_view bytes, const std::optional<Expected>& want, const std::string& label) {
    const auto got = find_error(as_bytes(bytes));
    ASSERT_EQ(got.has_value(), want.has_value()) << label;
    EXPECT_EQ(is_valid(as_bytes(bytes)), !want.has_value()) << label;
    EXPECT_EQ(is_valid_ct(as_bytes(bytes)), !want.has_value()) << label;
    EXPECT_EQ(detail::is_valid_ct_scalar(as_bytes(bytes)), !want.has_value()) << label;
    if (!want) {
        return;
    }
    EXPECT_EQ(got->index, want->index) << label;
    EXPECT_EQ(got->length, want->length) << label;
    EXPECT_EQ(got->incomplete, want->incomplete) << label;
}

TEST(Utf8Validation, BoundaryTable) {
    const std::string run(37, 'a');
    const std::vector<Case> cases = {
        {"empty", "", std::nullopt},
        {"U+007F", "\x7f", std::nullopt},
        {"U+0080", "\xc2\x80", std::nullopt},
        {"U+07FF", "\xdf\xbf", std::nullopt},
        {"U+0800", "\xe0\xa0\x80", std::nullopt},
        {"U+D7FF", "\xed\x9f\xbf", std::nullopt},
        {"U+E000", "\xee\x80\x80", std::nullopt},
        {"U+FFFF", "\xef\xbf\xbf", std::nullopt},
        {"U+10000", "\xf0\x90\x80\x80", std::nullopt},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", std::nullopt},
        {"mixed", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", std::nullopt},
        {"FF", "\xff", Expected{0, 1, false}},
        {"E2 82 then ASCII",
         "a\xe2\x82"
         "A",
         Expected{1, 2, false}},
        {"E2 82 at end", "ab\xe2\x82", Expected{2, 2, true}},
        {"surrogate D800", "\xed\xa0\x80", Expected{0, 1, false}},
        {"surrogate DFFF", "\xed\xbf\xbf", Expected{0, 1, false}},
        {"overlong E0 80", "\xe0\x80", Expected{0, 1, false}},
        {"overlong E0 9F BF", "\xe0\x9f\xbf", Expected{0, 1, false}},
        {"overlong F0 8F", "\xf0\x8f\xbf\xbf", Expected{0, 1, false}},
        {"U+110000 F4 90", "\xf4\x90\x80\x80", Expected{0, 1, false}},
        {"F5 lead", "\xf5\x80\x80\x80", Expected{0, 1, false}},
        {"F8 lead", "\xf8\x88\x80\x80\x80", Expected{0, 1, false}},
        {"C0 overlong", "\xc0\x80", Expected{0, 1, false}},
        {"C1 overlong", "\xc1\xbf", Expected{0, 1, false}},
        {"lone continuation", "\x80", Expected{0, 1, false}},
        {"continuation after sequence", "\xc3\xa9\xa9", Expected{2, 1, false}},
        {"C2 at end", "\xc2", Expected{0, 1, true}},
        {"C2 then lead", "\xc2\xc2\x80", Expected{0, 1, false}},
        {"F0 at end", "\xf0", Expected{0, 1, true}},
        {"truncated 4-byte at end", "\xf0\x9f\x98", Expected{0, 3, true}},
        {"truncated 4-byte then ASCII",
         "\xf0\x9f\x98"
         "A",
         Expected{0, 3, false}},
        {"F4 8F BF at end", "x\xf4\x8f\xbf", Expected{1, 3, true}},
        {"ED A0 at end is not incomplete", "\xed\xa0", Expected{0, 1, false}},
        {"after long ASCII run", run + "\x80" + run, Expected{37, 1, false}},
        {"truncated after 64 ASCII", std::string(64, 'x') + "\xe2\x82", Expected{64, 2, true}},
        {"after ASCII, 2-byte and ASCII", std::string(15, 'a') + "\xc3\xa9" + std::string(20, 'b') + "\xff",
         Expected{37, 1, false}},
    };
    for (const auto& c : cases) {
        expect_result(c.bytes, c.error, c.name);
    }
}

// The first non-ASCII byte may sit anywhere in a word; the index must be exact.
TEST(Utf8Validation, ExactIndexAtEveryWordOffset) {
    for (std::size_t at = 0; at < 40; ++at) {
        std::string text(at, 'q');
        text += "\xfe";
        text += std::string(at % 11, 'r');
        expect_result(text, Expected{at, 1, false}, "offset " + std::to_string(at));

        std::string valid(at, 'q');
        valid += "\xe2\x82\xac";
        valid += std::string(at % 13, 'r');
        expect_result(valid, std::nullopt, "valid at offset " + std::to_string(at));
    }
}

// Reference: the well-formed sequences are exactly the encodings of the
// scalar values, so list them all with their proper prefixes and look each
// candidate up.
class Reference {
public:
    Reference() {
        for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
            if (cp >= 0xD800 && cp <= 0xDFFF) {
                continue;
            }
            const std::string seq = encode(cp);
            whole_.push_back(key(seq));
            for (std::size_t k = 1; k < seq.size(); ++k) {
                prefixes_.push_back(key(seq.substr(0, k)));
            }
        }
        std::ranges::sort(whole_);
        std::ranges::sort(prefixes_);
    }

    [[nodiscard]] std::optional<Expected> find_error(std::string_view s) const {
        std::size_t i = 0;
        while (i < s.size()) {
            std::size_t prefix = 0;
            std::size_t whole = 0;
            for (std::size_t k = 1; k <= 4 && i + k <= s.size(); ++k) {
                const std::uint64_t candidate = key(s.substr(i, k));
                if (std::ranges::binary_search(whole_, candidate)) {
                    whole = k;
                }
                if (std::ranges::binary_search(prefixes_, candidate)) {
                    prefix = k;
                }
            }
            if (whole != 0) {
                i += whole;
                continue;
            }
            const bool incomplete = prefix != 0 && i + prefix == s.size();
            return Expected{i, static_cast<std::uint8_t>(std::max<std::size_t>(prefix, 1)), incomplete};
        }
        return std::nullopt;
    }

    static std::string encode(std::uint32_t cp) {
        std::string out;
        auto put = [&](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
        if (cp < 0x80) {
            put(cp);
        } else if (cp < 0x800) {
            put(0xC0 | (cp >> 6));
            put(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            put(0xE0 | (cp >> 12));
            put(0x80 | ((cp >> 6) & 0x3F));
            put(0x80 | (cp & 0x3F));
        } else {
            put(0xF0 | (cp >> 18));
            put(0x80 | ((cp >> 12) & 0x3F));
            put(0x80 | ((cp >> 6) & 0x3F));
            put(0x80 | (cp & 0x3F));
        }
        return out;
    }

private:
    static std::uint64_t key(std::string_view s) {
        std::uint64_t k = s.size();
        for (const char c : s) {
            k = (k << 8) | static_cast<unsigned char>(c);
        }
        return k;
    }

    std::vector<std::uint64_t> whole_;
    std::vector<std::uint64_t> prefixes_;
};

// Mostly well-formed text with ASCII runs, boundary code points and a few
// damaged sequences, so the two validators disagree if either slips anywhere.
std::string near_valid(std::mt19937_64& rng) {
    static constexpr std::array<std::uint32_t, 14> edges = {0x7F,   0x80,   0x7FF,   0x800,   0xD7FF,
                                                            0xE000, 0xFFFD, 0xFFFF,  0x10000, 0x10FFFF,
                                                            0xFFF,  0x1000, 0x3FFFF, 0x40000};
    std::string out;
    const auto pieces = std::uniform_int_distribution<int>(0, 8)(rng);
    for (int p = 0; p < pieces; ++p) {
        switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
            case 0:
                out += std::string(std::uniform_int_distribution<std::size_t>(0, 24)(rng), 'k');
                break;
            case 1:
                out += Reference::encode(
                    edges[std::uniform_int_distribution<std::size_t>(0, edges.size() - 1)(rng)]);
                break;
            case 2: {
                std::uint32_t cp = std::uniform_int_distribution<std::uint32_t>(0x80, 0x10FFFF)(rng);
                if (cp >= 0xD800 && cp <= 0xDFFF) {
                    cp -= 0x800;
                }
                out += Reference::encode(cp);
                break;
            }
            case 3: {
                const std::uint32_t cp = std::uniform_int_distribution<std::uint32_t>(0x80, 0x10FFFF)(rng);
                std::string seq = Reference::encode(cp);  // may be a surrogate: that is a fault too
                seq.resize(std::uniform_int_distribution<std::size_t>(1, seq.size())(rng));
                out += seq;
                break;
            }
            case 4:
                out.push_back(static_cast<char>(std::uniform_int_distribution<int>(0x80, 0xFF)(rng)));
                break;
            default:
                if (!out.empty()) {
                    const auto at = std::uniform_int_distribution<std::size_t>(0, out.size() - 1)(rng);
                    out[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 0xFF)(rng));
                }
                break;
        }
    }
    return out;
}

TEST(Utf8Validation, AgreesWithReferenceOnRandomText) {
    const Reference reference;
    std::mt19937_64 rng(20240611);
    std::size_t valid = 0;
    for (int round = 0; round < 30000; ++round) {
        const std::string text = near_valid(rng);
        const auto want = reference.find_error(text);
        if (!want) {
            ++valid;
        }
        expect_result(text, want, "round " + std::to_string(round));
        if (HasFailure()) {
            return;
        }
    }
    // Both outcomes must be well represented for the comparison to mean much.
    EXPECT_GT(valid, 3000U);
    EXPECT_LT(valid, 27000U);
}

}  // namespace
}  // namespace veilmark::utf8
