// One-time set-up of the cryptographic library.
#pragma once

namespace veilmark {

// Initialises the cryptographic library (processor feature detection and its
// own random source). Idempotent and safe to call concurrently; must have
// returned true before any engine is created. False means the library is
// unusable.
[[nodiscard]] bool init() noexcept;

}  // namespace veilmark
