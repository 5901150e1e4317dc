// Scratch room for one seal or open: inline up to a fixed size, on the heap
// only beyond it, so the short tokens most callers handle never allocate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "veilmark/bytes.hpp"

namespace veilmark {

// Holds plaintext, ciphertext or token pieces, never keys: not wiped.
template <std::size_t N>
class InlineBuffer {
public:
    InlineBuffer() noexcept = default;
    InlineBuffer(const InlineBuffer&) = delete;
    InlineBuffer& operator=(const InlineBuffer&) = delete;
    ~InlineBuffer() = default;

    // Room for `size` bytes, valid while the buffer lives. Ask once. Throws
    // std::bad_alloc beyond N.
    [[nodiscard]] std::span<std::uint8_t> room(std::size_t size) {
        if (size <= N) {
            return {inline_.data(), size};
        }
        heap_.resize(size);
        return heap_;
    }

private:
    std::array<std::uint8_t, N> inline_;
    Bytes heap_;
};

}  // namespace veilmark
