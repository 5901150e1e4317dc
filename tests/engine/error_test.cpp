#include "veilmark/error.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace veilmark {
namespace {

TEST(ErrorMessages, ByteLengthsInOrdinalOrder) {
    constexpr std::array<std::size_t, VEILMARK_ERROR_KINDS> lengths{33, 31, 55, 13, 26, 17, 64,
                                                                    45, 63, 34, 38, 34, 17, 42};
    for (std::size_t ordinal = 0; ordinal < lengths.size(); ++ordinal) {
        const auto kind = static_cast<VeilmarkError>(ordinal);
        const std::string text = message(kind);
        EXPECT_EQ(text.size(), lengths[ordinal]) << text;
        EXPECT_FALSE(text.ends_with('.')) << text;
        EXPECT_TRUE(text.front() >= 'a' && text.front() <= 'z') << text;
    }
}

TEST(ErrorMessages, LimitsAndDashes) {
    EXPECT_EQ(message(VeilmarkError::PlaintextTooLong), "plaintext exceeds the 16384-byte limit");
    EXPECT_EQ(message(VeilmarkError::PurposeTooLong), "purpose exceeds the 255-byte limit");
    EXPECT_EQ(message(VeilmarkError::KeyConflict),
              "key and key_env were both provided \xE2\x80\x94 pass exactly one");
    EXPECT_EQ(message(VeilmarkError::ZeroExpiry),
              "expires_at must be greater than zero \xE2\x80\x94 pass None for no expiry");
    EXPECT_EQ(message(VeilmarkError::EmptyPurpose),
              "purpose must not be empty \xE2\x80\x94 pass None for the default instead");
}

TEST(ErrorMessages, AppendKeepsExistingText) {
    std::string out = "prefix: ";
    append_message(VeilmarkError::InvalidToken, out);
    EXPECT_EQ(out, "prefix: invalid token");
}

}  // namespace
}  // namespace veilmark
