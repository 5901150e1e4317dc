// The operating system's random source, for nonces.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "veilmark/error.hpp"

namespace veilmark {

// Fills `out` completely or fails; a failure leaves `out` unspecified and the
// caller discards it. Sealing takes one of these so that tests can substitute
// a fixed or failing source; production code always passes os_random.
using RandomSource = std::expected<void, VeilmarkError> (*)(std::span<std::uint8_t> out) noexcept;

// First the kernel's vDSO getrandom with flags 0 (vdso_getrandom.hpp), the
// same generator without a system call; where it cannot serve the call,
// getrandom(2) with flags 0 (blocks until the kernel generator is ready),
// retried on EINTR and continued on short reads; where getrandom is missing
// or refused (ENOSYS, EPERM), reads one process-wide /dev/urandom descriptor,
// opened once after /dev/random has polled readable and checked before every
// read to be the same file and the kernel's generator (character device 1:9);
// a descriptor that has come to name anything else is never read, but
// replaced by a fresh open, once per call. Any other failure is
// RandomnessUnavailable. Safe to call concurrently; concurrent first callers
// see the fallback either unset or fully set up.
[[nodiscard]] std::expected<void, VeilmarkError> os_random(std::span<std::uint8_t> out) noexcept;

}  // namespace veilmark
