#include "veilmark/init.hpp"

#include <sodium.h>

namespace veilmark {

bool init() noexcept {
    return sodium_init() >= 0;
}

}  // namespace veilmark
