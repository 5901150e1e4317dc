// The AVX2 tier of our ChaCha20-Poly1305 kernels (chacha_poly_kernel.inc).
// This file alone is compiled with -mavx2 (CMakeLists.txt); only
// xchacha_backend.cpp's dispatch, and tests, call it, where cpu::avx2 holds.
// Four blocks per bulk step: two register sets and the shuffle constants fit
// the sixteen YMM registers.
#include <cstddef>
#include <cstdint>

#include "aead/chacha_poly.hpp"
#include "veilmark/wipe.hpp"

#define CHACHA_POLY_TIER avx2
#define CHACHA_POLY_EVEX 0
#define CHACHA_POLY_BULK_SETS 2
#define CHACHA_POLY_WIDE 0
#define CHACHA_POLY_IFMA 0
#include "aead/chacha_poly_kernel.inc"

namespace veilmark::chacha_poly {

const Kernels AVX2 = {"avx2",           &avx2::hchacha20, &avx2::chacha20_xor, &avx2::poly1305,
                      &avx2::seal_ietf, &avx2::open_ietf, &avx2::seal,         &avx2::open};

}  // namespace veilmark::chacha_poly
