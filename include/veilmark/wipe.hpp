// Overwriting secrets with zeros in a way the compiler keeps: the one way
// the engine and the binding wipe. Fixed-size key material lives in Secret
// (secret.hpp), which wipes itself through this.
#pragma once

#include <cstddef>
#include <type_traits>

namespace veilmark {

// Overwrites `size` bytes at `data` with zeros; never optimised away.
// Safe to call concurrently on distinct memory.
void wipe(void* data, std::size_t size) noexcept;

template <typename T>
    requires std::is_trivially_copyable_v<T>
void wipe_object(T& object) noexcept {
    wipe(&object, sizeof(object));
}

}  // namespace veilmark
