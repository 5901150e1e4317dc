// Instruction-trace check of our ChaCha20-Poly1305 kernels, every tier this
// processor runs: the AVX-512 tiers too, which valgrind cannot run. Each
// operation runs in a child process that this one single-steps with ptrace,
// recording the address of every instruction executed; two runs with
// different secrets (key, nonce, text, tag) but the same lengths must give
// the same sequence. A branch on a secret changes the sequence; so would a
// loop whose count depends on one. (Memory addresses are not traced: the
// kernels index memory only by lengths and loop counters, which the AVX2
// build shows under memcheck for the very same source.)
//
// Opening is compared accepted against accepted and refused against refused
// (the verdict is the one value meant to steer control flow); the refused
// tags differ from the right one in their first and in their last byte, so
// a comparison that stops early shows. Run by tools/ct-check; exit status 0
// when every pair matches, 1 on a difference, 2 when tracing is impossible.
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "aead/chacha_poly.hpp"
#include "platform/cpu_features.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using veilmark::chacha_poly::Kernels;

struct Trace {
    std::uint64_t steps = 0;
    std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a over the instruction addresses
    bool ok = false;
    bool operator==(const Trace& other) const { return steps == other.steps && hash == other.hash; }
};

// Runs `operation` in a traced child; everything before the child's SIGSTOP
// (the inputs are made by the parent) stays out of the trace.
Trace trace(const std::function<void()>& operation) {
    Trace t;
    const pid_t child = fork();
    if (child < 0) {
        return t;
    }
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(3);
        }
        raise(SIGSTOP);
        operation();
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        return t;
    }
    for (;;) {
        if (ptrace(PTRACE_SINGLESTEP, child, nullptr, nullptr) != 0 || waitpid(child, &status, 0) != child) {
            return t;
        }
        if (WIFEXITED(status)) {
            t.ok = WEXITSTATUS(status) == 0;
            return t;
        }
        user_regs_struct regs{};
        if (ptrace(PTRACE_GETREGS, child, nullptr, &regs) != 0) {
            return t;
        }
        ++t.steps;
        t.hash = (t.hash ^ regs.rip) * 1099511628211ULL;
    }
}

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>((seed * 97 + i * 31 + (i >> 5) * seed) & 0xff);
    }
    return out;
}

struct Secrets {
    Bytes key, nonce, text, aad;
    std::array<std::uint8_t, 16> tag{};
    Bytes sealed;
};

Secrets make(const Kernels& k, unsigned seed, std::size_t n, std::size_t a) {
    Secrets s{pattern(32, seed), pattern(24, seed + 1), pattern(n, seed + 2), pattern(a, seed + 3), {}, {}};
    s.sealed = s.text;
    k.seal(s.sealed.data(), n, s.tag.data(), s.aad.data(), a, s.nonce.data(), s.key.data());
    return s;
}

int failures = 0;

void compare(const char* tier, const char* what, std::size_t n, std::size_t a, const Trace& x,
             const Trace& y) {
    if (!x.ok || !y.ok) {
        std::fprintf(stderr, "%s %s n=%zu aad=%zu: could not trace\n", tier, what, n, a);
        failures = failures == 0 ? -1 : failures;
        return;
    }
    if (!(x == y)) {
        std::fprintf(stderr, "%s %s n=%zu aad=%zu: traces differ (%llu and %llu instructions)\n", tier, what,
                     n, a, static_cast<unsigned long long>(x.steps),
                     static_cast<unsigned long long>(y.steps));
        ++failures;
    }
}

void check_tier(const Kernels& k) {
    const int failures_before = failures;
    std::uint64_t instructions = 0;
    // Up to the wide step's lengths: a first wide step (1000), a tail made
    // by one (1500) and a text's second (2100); the eight-lane Poly1305 from
    // 512 bytes.
    for (const std::size_t n : {0U, 1U, 64U, 65U, 193U, 1000U, 1500U, 2100U}) {
        for (const std::size_t a : {0U, 17U}) {
            Secrets s[2] = {make(k, 1, n, a), make(k, 50, n, a)};
            Trace seal[2];
            Trace accept[2];
            Trace refuse[2];
            for (int i = 0; i < 2; ++i) {
                Secrets& x = s[i];
                // The kernels work in place, on copies made here: the child
                // inherits them, so the trace holds the kernel alone. (A copy
                // made in the child would be traced too, and glibc's memcpy
                // picks its loop by the buffers' addresses, which differ.)
                Bytes to_seal = x.text;
                std::array<std::uint8_t, 16> tag{};
                seal[i] = trace([&] {
                    k.seal(to_seal.data(), n, tag.data(), x.aad.data(), a, x.nonce.data(), x.key.data());
                });
                Bytes to_open = x.sealed;
                accept[i] = trace([&] {
                    if (!k.open(to_open.data(), n, x.tag.data(), x.aad.data(), a, x.nonce.data(),
                                x.key.data())) {
                        _exit(4);
                    }
                });
                std::array<std::uint8_t, 16> wrong = x.tag;
                wrong[i == 0 ? 0 : 15] ^= 1;
                refuse[i] = trace([&] {
                    if (k.open(to_open.data(), n, wrong.data(), x.aad.data(), a, x.nonce.data(),
                               x.key.data())) {
                        _exit(4);
                    }
                });
            }
            compare(k.name, "seal", n, a, seal[0], seal[1]);
            compare(k.name, "open (accepted)", n, a, accept[0], accept[1]);
            compare(k.name, "open (refused)", n, a, refuse[0], refuse[1]);
            instructions += seal[0].steps + accept[0].steps + refuse[0].steps;
        }
    }
    if (failures == failures_before) {
        std::printf("%s: same instruction trace for different secrets (%llu instructions per secret)\n",
                    k.name, static_cast<unsigned long long>(instructions));
    }
}

}  // namespace

int main() {
    if (veilmark::cpu::avx512ifma) {
        check_tier(veilmark::chacha_poly::AVX512IFMA);
    } else {
        std::printf("avx512ifma: skipped (not on this processor)\n");
    }
    if (veilmark::cpu::avx512vl) {
        check_tier(veilmark::chacha_poly::AVX512VL);
    } else {
        std::printf("avx512vl: skipped (not on this processor)\n");
    }
    if (veilmark::cpu::avx2) {
        check_tier(veilmark::chacha_poly::AVX2);
    } else {
        std::printf("avx2: skipped (not on this processor)\n");
    }
    if (failures < 0) {
        return 2;
    }
    return failures == 0 ? 0 : 1;
}
