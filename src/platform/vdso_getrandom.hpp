// The kernel's getrandom in its vDSO (Linux 6.11 and later on x86-64, 6.14
// and later on arm64): the same
// generator as the getrandom system call, with the same guarantees (it waits
// until the generator is seeded, is reseeded by the kernel, and its
// per-thread state is wiped on fork or when the kernel drops it under memory
// pressure), without entering the kernel for every nonce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace veilmark::vdso {

// Fills `out` completely from the vDSO's getrandom with flags 0 and returns true,
// or returns false when this path cannot serve the call: no vDSO or no such
// symbol, a failed parameter query, no state for this thread (mapping
// refused, or the thread is exiting and has handed its state back), or an
// error from the call. On false `out` is unspecified and the
// caller fills it through the system call instead. Each thread draws through
// its own state, taken from a process-wide pool on its first call and handed
// back when the thread exits; draws during its exit after that (from other
// thread-specific destructors) take none again, so none is lost. Safe to call concurrently; concurrent first
// callers see the set-up either unset or complete.
[[nodiscard]] bool fill(std::span<std::uint8_t> out) noexcept;

}  // namespace veilmark::vdso

namespace veilmark::detail {

// The vDSO's getrandom, by the name and symbol version each architecture's
// kernel exports it under.
struct VdsoSymbol {
    std::string_view name;
    std::string_view version;
};
inline constexpr VdsoSymbol X86_64_GETRANDOM{"__vdso_getrandom", "LINUX_2.6"};
inline constexpr VdsoSymbol AARCH64_GETRANDOM{"__kernel_getrandom", "LINUX_2.6.39"};
// The one this build looks up. Elsewhere the name is empty, no lookup is
// made, and nonces come from the system call.
#if defined(__x86_64__)
inline constexpr VdsoSymbol NATIVE_GETRANDOM = X86_64_GETRANDOM;
#elif defined(__aarch64__)
inline constexpr VdsoSymbol NATIVE_GETRANDOM = AARCH64_GETRANDOM;
#else
inline constexpr VdsoSymbol NATIVE_GETRANDOM{};
#endif

// Which path os_random takes for the next call: the vDSO, or the getrandom
// system call (with /dev/urandom where that call is refused). Runs the
// one-time set-up if no call has yet. Safe to call concurrently.
enum class RandomPath : std::uint8_t { Vdso, SystemCall };
[[nodiscard]] RandomPath random_path() noexcept;

// For tests: while `hidden`, the set-up finds no vDSO, so os_random goes
// straight to the system call. States already handed to threads are kept.
// Changing it while other threads draw is safe but only meant for tests.
void hide_vdso(bool hidden) noexcept;

// Opaque states mapped so far, in use or free. Pages are never unmapped, so
// this only grows; states of exited threads are reused before it does. Safe
// to call concurrently.
[[nodiscard]] std::size_t vdso_states_mapped() noexcept;

// The two symbol hash tables an ELF image may carry.
enum class SymbolHash : std::uint8_t { Gnu, Sysv };

// The ELF image that starts at `start` (the vDSO), as far as its program
// headers say it extends: to the end of its furthest loadable segment. Reads
// only the first `readable` bytes, which must be mapped; empty when `start` is
// null, or is not an ELF image of this process's class whose program headers
// lie within those bytes and name a loadable segment. Safe to call concurrently.
[[nodiscard]] std::span<const std::byte> elf_image(const void* start, std::size_t readable) noexcept;

// Looks `name` up, with symbol version `version`, in the dynamic symbol table
// of the ELF image `image` holds (the vDSO, as elf_image gives it), through
// the `hash` table. Result: the symbol's address, which lies inside `image`,
// or null when the image has no such table or no defined function of that
// name and version. Every header, table, hash chain, version record and
// string is checked to lie within `image` before it is read, so a malformed
// image gives null, never a read outside it. Reads only the image; safe to
// call concurrently.
[[nodiscard]] const void* find_symbol(std::span<const std::byte> image, std::string_view name,
                                      std::string_view version, SymbolHash hash) noexcept;

}  // namespace veilmark::detail
