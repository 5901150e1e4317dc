#include "veilmark/wipe.hpp"

#include <sodium.h>

namespace veilmark {

void wipe(void* data, std::size_t size) noexcept {
    sodium_memzero(data, size);
}

}  // namespace veilmark
