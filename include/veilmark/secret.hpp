// Key material in a fixed-size buffer that wipes itself.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "veilmark/wipe.hpp"

namespace veilmark {

// N secret bytes held inline, zero when made. Move-only: a move copies the
// bytes and wipes the source, and the destructor wipes them, so the only
// copy is the live one. Pass by reference, never by value. Not safe to
// modify concurrently; concurrent reads are safe.
template <std::size_t N>
class Secret {
public:
    Secret() noexcept = default;
    explicit Secret(std::span<const std::uint8_t, N> bytes) noexcept {
        std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    }
    Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { wipe(); }

    [[nodiscard]] std::span<std::uint8_t, N> bytes() noexcept { return bytes_; }
    [[nodiscard]] std::span<const std::uint8_t, N> bytes() const noexcept { return bytes_; }
    [[nodiscard]] static constexpr std::size_t size() noexcept { return N; }

    // Zeroes the bytes now, before the destructor would.
    void wipe() noexcept { veilmark::wipe(bytes_.data(), N); }

private:
    std::array<std::uint8_t, N> bytes_{};
};

}  // namespace veilmark
