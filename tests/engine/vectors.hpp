// Test-only helpers: libsodium set-up for the engine tests, random sources
// for the sealing seam, and locating, reading and parsing the published
// vector files in ZEDOZUZEV_VECTORS_DIR.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <expected>
#include <map>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "veilmark/bytes.hpp"
#include "test_support.hpp"
#include "veilmark/error.hpp"
#include "veilmark/random_source.hpp"

namespace veilmark::test {

// The engine expects sodium_init to have run (the module does it at import).
class SodiumEnvironment final : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

// Registered once for the whole test binary, whichever test files include this.
inline ::testing::Environment* const sodium_environment =
    ::testing::AddGlobalTestEnvironment(new SodiumEnvironment);

// Random sources for the sealing seam. `injected_nonce` is what the next
// seal on this thread draws; a request of any other length fails, so a test
// that injects the wrong size cannot pass by accident.
inline thread_local Bytes injected_nonce;

inline std::expected<void, VeilmarkError> injected_random(std::span<std::uint8_t> out) noexcept {
    if (out.size() != injected_nonce.size()) {
        return std::unexpected(VeilmarkError::RandomnessUnavailable);
    }
    std::copy(injected_nonce.begin(), injected_nonce.end(), out.begin());
    return {};
}

inline thread_local int failing_random_calls = 0;

inline std::expected<void, VeilmarkError> failing_random(std::span<std::uint8_t> /*out*/) noexcept {
    ++failing_random_calls;
    return std::unexpected(VeilmarkError::RandomnessUnavailable);
}

[[nodiscard]] inline std::filesystem::path vector_path(std::string_view name) {
    return std::filesystem::path(ZEDOZUZEV_VECTORS_DIR) / name;
}

// The whole file; throws (failing the test) when it cannot be read.
[[nodiscard]] inline std::string read_vector_file(std::string_view name) {
    const auto path = vector_path(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open vector file " + path.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// Upper- or lower-case hex; throws on an odd length or a non-hex character.
[[nodiscard]] inline Bytes from_hex(std::string_view hex) {
    const auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') {
            return static_cast<std::uint8_t>(c - '0');
        }
        if (c >= 'a' && c <= 'f') {
            return static_cast<std::uint8_t>(c - 'a' + 10);
        }
        if (c >= 'A' && c <= 'F') {
            return static_cast<std::uint8_t>(c - 'A' + 10);
        }
        throw std::invalid_argument("not a hex digit");
    };
    if (hex.size() % 2 != 0) {
        throw std::invalid_argument("odd hex length");
    }
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>((nibble(hex[i]) << 4) | nibble(hex[i + 1])));
    }
    return out;
}

[[nodiscard]] inline std::string to_hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

// One case of a NIST CAVP .rsp file: the "[name = value]" headers in force,
// its "name = value" lines, and whether it carried a bare FAIL line.
struct RspCase {
    std::map<std::string, std::string, std::less<>> section;
    std::map<std::string, std::string, std::less<>> fields;
    bool fail = false;

    [[nodiscard]] const std::string& field(std::string_view name) const {
        const auto found = fields.find(name);
        if (found == fields.end()) {
            throw std::out_of_range("case lacks field " + std::string(name));
        }
        return found->second;
    }
    [[nodiscard]] int header(std::string_view name) const {
        const auto found = section.find(name);
        if (found == section.end()) {
            throw std::out_of_range("case lacks header " + std::string(name));
        }
        return std::stoi(found->second);
    }
};

// Splits "name = value" (either side may be empty) at the first " = " or "=".
inline void split_assignment(std::string_view line, std::string& name, std::string& value) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
        throw std::invalid_argument("rsp line without '=': " + std::string(line));
    }
    const auto trim = [](std::string_view s) {
        while (!s.empty() && s.front() == ' ') {
            s.remove_prefix(1);
        }
        while (!s.empty() && s.back() == ' ') {
            s.remove_suffix(1);
        }
        return std::string(s);
    };
    name = trim(line.substr(0, eq));
    value = trim(line.substr(eq + 1));
}

// Cases are separated by blank lines; "#" lines are comments; CRLF and LF
// line ends are both accepted.
[[nodiscard]] inline std::vector<RspCase> parse_rsp(std::string_view text) {
    std::vector<RspCase> cases;
    std::map<std::string, std::string, std::less<>> section;
    RspCase current;
    bool open = false;
    const auto flush = [&] {
        if (open) {
            current.section = section;
            cases.push_back(std::move(current));
            current = RspCase{};
            open = false;
        }
    };
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            flush();
        } else if (line.front() == '#') {
            continue;
        } else if (line.front() == '[') {
            flush();
            if (line.back() != ']') {
                throw std::invalid_argument("unterminated rsp header");
            }
            std::string name;
            std::string value;
            split_assignment(line.substr(1, line.size() - 2), name, value);
            section[name] = value;
        } else if (line == "FAIL") {
            current.fail = true;
            open = true;
        } else {
            std::string name;
            std::string value;
            split_assignment(line, name, value);
            current.fields[name] = value;
            open = true;
        }
    }
    flush();
    return cases;
}

}  // namespace veilmark::test
