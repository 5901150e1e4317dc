// Processor features the engine chooses its vector paths by: one detection
// for the whole engine, by CPUID and XGETBV, so that it does not depend on a
// compiler runtime's feature table (one toolchain's leaves every feature
// false).
#pragma once

#include <cstdint>

namespace veilmark::cpu {

// The CPUID and XCR0 words the decision is made from.
struct Registers {
    std::uint32_t max_leaf = 0;   // CPUID leaf 0, EAX
    std::uint32_t leaf1_ecx = 0;  // CPUID leaf 1, ECX: OSXSAVE, AVX
    std::uint32_t leaf7_ebx = 0;  // CPUID leaf 7 subleaf 0, EBX: AVX2, AVX-512F, AVX-512IFMA, AVX-512VL
    std::uint64_t xcr0 = 0;       // XGETBV(0), read only where OSXSAVE is set
};

struct Features {
    bool avx2 = false;        // AVX and AVX2, and the OS saves the YMM registers
    bool avx512vl = false;    // all of avx2, AVX-512F and AVX-512VL, and the OS saves opmask and ZMM state
    bool avx512ifma = false;  // all of avx512vl, and AVX-512 IFMA (52-bit integer multiply-adds)
};

// What `registers` allow. Pure; safe to call concurrently.
[[nodiscard]] Features decode(const Registers& registers) noexcept;

// This processor's registers, read now; all zero off x86-64, where every
// feature then reads false and the portable paths run. Safe to call
// concurrently.
[[nodiscard]] Registers read_registers() noexcept;

// True when this processor runs AVX2 code and the operating system saves the
// YMM registers. Computed once per process by a static initialiser of the
// engine library and never changed afterwards; it reads false until that
// initialiser has run, which selects the scalar paths (identical results).
extern const bool avx2;

// As avx2, for AVX-512F with AVX-512VL (EVEX encodings on 256-bit registers,
// 32 of them, and rotates) and the opmask and ZMM state saved by the OS.
extern const bool avx512vl;

// As avx512vl, with AVX-512 IFMA (vpmadd52luq, vpmadd52huq) too.
extern const bool avx512ifma;

}  // namespace veilmark::cpu
