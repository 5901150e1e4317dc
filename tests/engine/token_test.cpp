#include "token.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "aad.hpp"
#include "limits.hpp"

namespace veilmark {
namespace {

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

std::string write(const Bytes& nonce, const Bytes& context, const Bytes& ciphertext) {
    std::string out;
    encode_token(nonce, context, ciphertext, out);
    return out;
}

// Three non-empty runs of URL-safe characters, each with optional trailing
// "=", joined by two ".".
bool well_formed(const std::string& token) {
    const auto url_safe = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    };
    std::size_t i = 0;
    for (int segment = 0; segment < 3; ++segment) {
        const std::size_t start = i;
        while (i < token.size() && url_safe(token[i])) {
            ++i;
        }
        if (i == start) {
            return false;
        }
        while (i < token.size() && token[i] == '=') {
            ++i;
        }
        if (segment < 2) {
            if (i == token.size() || token[i] != '.') {
                return false;
            }
            ++i;
        }
    }
    return i == token.size();
}

TEST(TokenText, WrittenLengths) {
    // nonce bytes, purpose bytes, plaintext bytes, token characters
    const std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> cases = {
        {AES_NONCE_BYTES, 1, 0, 58},
        {AES_NONCE_BYTES, 7, 0, 66},
        {XCHACHA_NONCE_BYTES, 7, 0, 82},
        {AES_NONCE_BYTES, 255, MAX_PLAINTEXT_BYTES, 22242},
        {XCHACHA_NONCE_BYTES, 255, MAX_PLAINTEXT_BYTES, 22258},
    };
    std::mt19937_64 rng(5);
    for (const auto& [nonce_bytes, purpose_bytes, plain_bytes, chars] : cases) {
        const Bytes nonce = random_bytes(rng, nonce_bytes);
        const Bytes context = aad::to_bytes(std::string(purpose_bytes, 'p'), 1700000000);
        const Bytes ciphertext = random_bytes(rng, plain_bytes + TAG_BYTES);
        const std::string token = write(nonce, context, ciphertext);
        EXPECT_EQ(token.size(), chars);
        EXPECT_TRUE(well_formed(token));
        EXPECT_LE(token.size(), MAX_TOKEN_BYTES);
    }
}

TEST(TokenText, ContextSegmentOfDefaultPurpose) {
    const std::string token = write(Bytes(12, 0), aad::to_bytes("session", 0), Bytes(16, 0));
    EXPECT_EQ(token, "AAAAAAAAAAAAAAAA.AQAAAAAAAAAAB3Nlc3Npb24=.AAAAAAAAAAAAAAAAAAAAAA==");
}

TEST(TokenText, ReplacesPreviousContent) {
    std::string out(50000, '#');
    encode_token(Bytes{1}, Bytes{2, 3}, Bytes{4, 5, 6}, out);
    EXPECT_EQ(out, "AQ==.AgM=.BAUG");
}

TEST(TokenText, RoundTrip) {
    std::mt19937_64 rng(9);
    for (int round = 0; round < 200; ++round) {
        const Bytes nonce = random_bytes(rng, round % 2 == 0 ? AES_NONCE_BYTES : XCHACHA_NONCE_BYTES);
        const Bytes context = aad::to_bytes(std::string(static_cast<std::size_t>(round) % 256, 'c'),
                                            static_cast<std::uint64_t>(round));
        const Bytes ciphertext = random_bytes(rng, TAG_BYTES + static_cast<std::size_t>(round) * 37);
        const std::string token = write(nonce, context, ciphertext);
        ASSERT_TRUE(well_formed(token)) << token;
        const auto pieces = read_token(token);
        ASSERT_TRUE(pieces.has_value());
        EXPECT_EQ(pieces->nonce, nonce);
        EXPECT_EQ(pieces->context, context);
        EXPECT_EQ(pieces->ciphertext, ciphertext);
    }
}

TEST(TokenText, ReaderRefusals) {
    const std::string nonce = "AAAAAAAAAAAAAAAA";
    const std::string context = "AQAAAAAAAAAAB3Nlc3Npb24=";
    const std::string sealed = "AAAAAAAAAAAAAAAAAAAAAA==";
    const std::string good = nonce + "." + context + "." + sealed;
    const std::vector<std::pair<std::string, VeilmarkError>> cases = {
        {"", VeilmarkError::InvalidToken},
        {"AAAA", VeilmarkError::InvalidToken},
        {nonce + "." + context, VeilmarkError::InvalidToken},
        {".", VeilmarkError::InvalidToken},
        {good + ".AAAA", VeilmarkError::InvalidBase64},
        {good + "\n", VeilmarkError::InvalidBase64},
        {nonce + ".AQAAAAAAAAAAB3Nlc3Npb24." + sealed, VeilmarkError::InvalidBase64},
        {nonce + "." + context + ".AAAA+AAA", VeilmarkError::InvalidBase64},
        {"AAAA/AAA." + context + "." + sealed, VeilmarkError::InvalidBase64},
        {"+.+." + sealed, VeilmarkError::InvalidBase64},
        {std::string(MAX_TOKEN_BYTES + 1, 'A'), VeilmarkError::InvalidToken},
        // Over the limit, the dots and good base64 elsewhere are never looked at.
        {"AAAA.AAAA." + std::string(MAX_TOKEN_BYTES + 1 - 10, '.'), VeilmarkError::InvalidToken},
        {"AAAA.AAAA.AAA" + std::string(MAX_TOKEN_BYTES + 1 - 13, 'A'), VeilmarkError::InvalidToken},
        // At the limit, the text is judged by the later steps.
        {"AAAA.AAAA." + std::string(MAX_TOKEN_BYTES - 10, 'A'), VeilmarkError::InvalidBase64},
        {"AAAA" + std::string(MAX_TOKEN_BYTES - 4, 'A'), VeilmarkError::InvalidToken},
    };
    for (const auto& [text, error] : cases) {
        const auto pieces = read_token(text);
        ASSERT_FALSE(pieces.has_value()) << text.substr(0, 80);
        EXPECT_EQ(pieces.error(), error) << text.substr(0, 80);
    }
    EXPECT_TRUE(read_token(good).has_value());
}

TEST(TokenText, EmptyPiecesDecodeToNoBytes) {
    const auto leading = read_token(".AQAAAAAAAAAAB3Nlc3Npb24=.AAAA");
    ASSERT_TRUE(leading.has_value());
    EXPECT_TRUE(leading->nonce.empty());
    EXPECT_EQ(leading->context, aad::to_bytes("session", 0));
    EXPECT_EQ(leading->ciphertext, (Bytes{0, 0, 0}));

    const auto bare = read_token("..");
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(bare->nonce.empty() && bare->context.empty() && bare->ciphertext.empty());
}

TEST(TokenText, LargestReadableTokenPasses) {
    // Three whole Base64url pieces and two dots: 32,766 is the largest such
    // length within the limit.
    const std::string text = "AAAA.AAAA." + std::string(MAX_TOKEN_BYTES - 12, 'A');
    ASSERT_EQ(text.size(), MAX_TOKEN_BYTES - 2);
    const auto pieces = read_token(text);
    ASSERT_TRUE(pieces.has_value());
    EXPECT_EQ(pieces->ciphertext.size(), (MAX_TOKEN_BYTES - 12) / 4 * 3);
}

}  // namespace
}  // namespace veilmark
