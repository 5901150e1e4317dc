#include "platform/cpu_features.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace veilmark::cpu {
namespace {

// CPUID bits.
constexpr std::uint32_t LEAF1_ECX_OSXSAVE = 1U << 27;
constexpr std::uint32_t LEAF1_ECX_AVX = 1U << 28;
constexpr std::uint32_t LEAF7_EBX_AVX2 = 1U << 5;
constexpr std::uint32_t LEAF7_EBX_AVX512F = 1U << 16;
constexpr std::uint32_t LEAF7_EBX_AVX512IFMA = 1U << 21;
constexpr std::uint32_t LEAF7_EBX_AVX512VL = 1U << 31;
// XCR0 bits: the state components the OS saves on a context switch.
constexpr std::uint64_t XCR0_SSE_AVX = 0x6;        // XMM and upper YMM halves
constexpr std::uint64_t XCR0_AVX512 = 0x6 | 0xE0;  // and opmask, ZMM_Hi256, Hi16_ZMM

[[nodiscard]] bool all(std::uint64_t word, std::uint64_t bits) noexcept {
    return (word & bits) == bits;
}

[[nodiscard]] Features detect() noexcept {
    return decode(read_registers());
}

}  // namespace

Features decode(const Registers& r) noexcept {
    Features f;
    if (r.max_leaf < 7 || !all(r.leaf1_ecx, LEAF1_ECX_OSXSAVE | LEAF1_ECX_AVX)) {
        return f;
    }
    f.avx2 = all(r.leaf7_ebx, LEAF7_EBX_AVX2) && all(r.xcr0, XCR0_SSE_AVX);
    f.avx512vl =
        f.avx2 && all(r.leaf7_ebx, LEAF7_EBX_AVX512F | LEAF7_EBX_AVX512VL) && all(r.xcr0, XCR0_AVX512);
    f.avx512ifma = f.avx512vl && all(r.leaf7_ebx, LEAF7_EBX_AVX512IFMA);
    return f;
}

Registers read_registers() noexcept {
    Registers r;
#if defined(__x86_64__)
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    r.max_leaf = static_cast<std::uint32_t>(__get_cpuid_max(0, nullptr));
    if (r.max_leaf >= 1 && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
        r.leaf1_ecx = ecx;
    }
    if (r.max_leaf >= 7 && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
        r.leaf7_ebx = ebx;
    }
    // XGETBV faults unless the OS has set CR4.OSXSAVE, which CPUID reports.
    if (all(r.leaf1_ecx, LEAF1_ECX_OSXSAVE)) {
        std::uint32_t lo = 0;
        std::uint32_t hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        r.xcr0 = (static_cast<std::uint64_t>(hi) << 32) | lo;
    }
#endif
    return r;
}

const bool avx2 = detect().avx2;
const bool avx512vl = detect().avx512vl;
const bool avx512ifma = detect().avx512ifma;

}  // namespace veilmark::cpu
