// The AVX-512VL tier of our ChaCha20-Poly1305 kernels
// (chacha_poly_kernel.inc): the same code on 256-bit registers, with vprold
// for every rotation and, with 32 registers, eight blocks per bulk step;
// only the wide ChaCha20 step of long texts, sixteen blocks at once, uses
// 512-bit registers, through its intrinsics.
// This file alone is compiled with -mavx512f -mavx512vl (CMakeLists.txt);
// only xchacha_backend.cpp's dispatch, and tests, call it, where
// cpu::avx512vl holds.
#include <cstddef>
#include <cstdint>

#include "aead/chacha_poly.hpp"
#include "veilmark/wipe.hpp"

#define CHACHA_POLY_TIER avx512vl
#define CHACHA_POLY_EVEX 1
#define CHACHA_POLY_BULK_SETS 4
#define CHACHA_POLY_WIDE 1
#define CHACHA_POLY_IFMA 0
#include "aead/chacha_poly_kernel.inc"

namespace veilmark::chacha_poly {

const Kernels AVX512VL = {"avx512vl",          &avx512vl::hchacha20, &avx512vl::chacha20_xor,
                          &avx512vl::poly1305, &avx512vl::seal_ietf, &avx512vl::open_ietf,
                          &avx512vl::seal,     &avx512vl::open};

}  // namespace veilmark::chacha_poly
