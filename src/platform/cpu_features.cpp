#include "platform/cpu_features.hpp"

namespace veilmark::cpu {
namespace {

[[nodiscard]] bool detect_avx2() noexcept {
    // Static initialisers may run before libgcc's own, so the CPUID data is
    // filled here first. The AVX2 test includes the XGETBV check that the
    // operating system preserves the upper register halves.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

}  // namespace

const bool avx2 = detect_avx2();

}  // namespace veilmark::cpu
