// The AVX-512 IFMA tier of our ChaCha20-Poly1305 kernels
// (chacha_poly_kernel.inc): the AVX-512VL tier's ChaCha20, with Poly1305's
// long runs on 52-bit multiply-adds (vpmadd52luq, vpmadd52huq) in 512-bit
// registers. This file alone is compiled with -mavx512f -mavx512vl
// -mavx512ifma (CMakeLists.txt); only xchacha_backend.cpp's dispatch, and
// tests, call it, where cpu::avx512ifma holds.
#include <cstddef>
#include <cstdint>

#include "aead/chacha_poly.hpp"
#include "veilmark/wipe.hpp"

#define CHACHA_POLY_TIER avx512ifma
#define CHACHA_POLY_EVEX 1
#define CHACHA_POLY_BULK_SETS 4
#define CHACHA_POLY_WIDE 1
#define CHACHA_POLY_IFMA 1
#include "aead/chacha_poly_kernel.inc"

namespace veilmark::chacha_poly {

const Kernels AVX512IFMA = {"avx512ifma",          &avx512ifma::hchacha20, &avx512ifma::chacha20_xor,
                            &avx512ifma::poly1305, &avx512ifma::seal_ietf, &avx512ifma::open_ietf,
                            &avx512ifma::seal,     &avx512ifma::open};

}  // namespace veilmark::chacha_poly
