// Marking a secret-derived value public at the one place the code means to
// act on it: the accept/refuse verdict of an AEAD open, and the verdict of
// the UTF-8 check of opened plaintext.
#pragma once

#include <type_traits>

#ifdef ZEDOZUZEV_CT_CHECK
#include <valgrind/memcheck.h>
#endif

namespace veilmark {

// In the constant-time check build (ZEDOZUZEV_CT_CHECK, tools/ct-check) this
// tells valgrind's memcheck that `value` is public, so that it reports only
// dependences on secrets that nobody meant; elsewhere it does nothing.
template <typename T>
    requires std::is_trivially_copyable_v<T>
inline void declassify([[maybe_unused]] T& value) noexcept {
#ifdef ZEDOZUZEV_CT_CHECK
    VALGRIND_MAKE_MEM_DEFINED(&value, sizeof value);
#endif
}

}  // namespace veilmark
