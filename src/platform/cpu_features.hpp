// Processor features the engine's codecs choose their paths by.
#pragma once

namespace veilmark::cpu {

// True when this processor runs AVX2 code and the operating system saves the
// YMM registers. Computed once per process by a static initialiser of the
// engine library and never changed afterwards; it reads false until that
// initialiser has run, which selects the scalar paths (identical results).
extern const bool avx2;

}  // namespace veilmark::cpu
