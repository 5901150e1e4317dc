// The random source's paths in their order (the kernel's vDSO getrandom, the
// getrandom system call, /dev/urandom), the pool of per-thread vDSO states,
// and nonces across fork.
#include <gtest/gtest.h>

#include "seccomp.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <elf.h>
#include <limits.h>  // PTHREAD_DESTRUCTOR_ITERATIONS
#include <link.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "veilmark/random_source.hpp"
#include "platform/vdso_getrandom.hpp"

namespace veilmark {
namespace {

using detail::RandomPath;

using detail::NATIVE_GETRANDOM;

// Calls of this architecture's vDSO that the dynamic linker can resolve too,
// getrandom first, and the Linux release that first exports that one.
#if defined(__x86_64__)
constexpr std::array VDSO_CALLS{"__vdso_getrandom", "__vdso_clock_gettime", "__vdso_gettimeofday",
                                "__vdso_time",      "__vdso_getcpu",        "__vdso_clock_getres"};
constexpr std::array VDSO_GETRANDOM_SINCE{6, 11};
#elif defined(__aarch64__)
constexpr std::array VDSO_CALLS{"__kernel_getrandom", "__kernel_clock_gettime", "__kernel_gettimeofday",
                                "__kernel_clock_getres"};
constexpr std::array VDSO_GETRANDOM_SINCE{6, 14};
#endif
static_assert(std::string_view(VDSO_CALLS.front()) == NATIVE_GETRANDOM.name);
const std::string VDSO_VERSION(NATIVE_GETRANDOM.version);

// What the dynamic linker resolves in the vDSO: the oracle for our own lookup,
// and null where there is no vDSO (valgrind hides it) or no such symbol.
const void* linker_vdso_symbol(const char* name) {
    void* vdso = ::dlopen("linux-vdso.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (vdso == nullptr) {
        return nullptr;
    }
    const void* symbol = ::dlvsym(vdso, name, VDSO_VERSION.c_str());
    ::dlclose(vdso);
    return symbol;
}

// The live vDSO's image, empty where none is mapped.
std::span<const std::byte> vdso_image() {
    return detail::elf_image(reinterpret_cast<const void*>(::getauxval(AT_SYSINFO_EHDR)),
                             static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
}

bool kernel_offers_vdso_getrandom() {
    return linker_vdso_symbol(VDSO_CALLS.front()) != nullptr;
}

// While alive, os_random finds no vDSO.
class HiddenVdso {
public:
    HiddenVdso() { detail::hide_vdso(true); }
    HiddenVdso(const HiddenVdso&) = delete;
    HiddenVdso& operator=(const HiddenVdso&) = delete;
    ~HiddenVdso() { detail::hide_vdso(false); }
};

// Runs the test body once per path this process can take, with that path in force.
void for_each_path(const std::function<void(RandomPath)>& body) {
    if (kernel_offers_vdso_getrandom()) {
        SCOPED_TRACE("vDSO");
        ASSERT_EQ(detail::random_path(), RandomPath::Vdso);
        body(RandomPath::Vdso);
    }
    SCOPED_TRACE("system call");
    HiddenVdso hidden;
    ASSERT_EQ(detail::random_path(), RandomPath::SystemCall);
    body(RandomPath::SystemCall);
}

TEST(VdsoLookup, FindsWhatTheDynamicLinkerFindsThroughBothHashTables) {
    const auto image = vdso_image();
    if (image.empty()) {
        GTEST_SKIP() << "no vDSO mapped (memcheck hides it; qemu's user mode maps none)";
    }
    for (const char* name : VDSO_CALLS) {
        for (const auto hash : {detail::SymbolHash::Gnu, detail::SymbolHash::Sysv}) {
            SCOPED_TRACE(testing::Message() << name << (hash == detail::SymbolHash::Gnu ? " gnu" : " sysv"));
            EXPECT_EQ(detail::find_symbol(image, name, VDSO_VERSION, hash), linker_vdso_symbol(name));
            EXPECT_EQ(detail::find_symbol(image, name, "LINUX_9.9", hash), nullptr);
        }
    }
    for (const auto hash : {detail::SymbolHash::Gnu, detail::SymbolHash::Sysv}) {
        // The version name is an absolute symbol, not a function.
        EXPECT_EQ(detail::find_symbol(image, VDSO_VERSION, VDSO_VERSION, hash), nullptr);
        EXPECT_EQ(detail::find_symbol(image, "__vdso_no_such_call", VDSO_VERSION, hash), nullptr);
        EXPECT_EQ(detail::find_symbol(image, "", VDSO_VERSION, hash), nullptr);
        const std::array<std::uint64_t, 16> not_elf{};
        EXPECT_EQ(
            detail::find_symbol(std::as_bytes(std::span(not_elf)), NATIVE_GETRANDOM.name, VDSO_VERSION, hash),
            nullptr);
    }
}

// Real vDSO images, kept as fuzz_vdso_lookup's seeds, so that the lookup is
// checked where no vDSO is mapped too (memcheck, qemu) and on the other
// architecture's image: x86-64's carries both hash tables, arm64's (carved
// out of Debian's arm64 kernel 7.3.4, as far as its loaded segments extend)
// only the GNU one.
struct CommittedImage {
    const char* file;
    detail::VdsoSymbol getrandom;
    std::vector<detail::SymbolHash> hashes;
};
const std::array COMMITTED_IMAGES{
    CommittedImage{
        "linux-6.18-x86_64", detail::X86_64_GETRANDOM, {detail::SymbolHash::Gnu, detail::SymbolHash::Sysv}},
    CommittedImage{"linux-7.3-aarch64", detail::AARCH64_GETRANDOM, {detail::SymbolHash::Gnu}},
};

std::vector<std::byte> committed_vdso_image(const char* file) {
    std::ifstream in(std::string(ZEDOZUZEV_VDSO_IMAGES) + "/" + file, std::ios::binary);
    const std::vector<char> text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::byte> image(text.size());
    std::transform(text.begin(), text.end(), image.begin(), [](char c) { return static_cast<std::byte>(c); });
    return image;
}

// Each architecture's getrandom is found in its own image, by the name and
// version its build looks up, through the tables the image has; not by the
// other's name, and not through a table the image lacks.
TEST(VdsoLookup, EachArchitectureFindsItsGetrandomInItsImage) {
    for (const auto& committed : COMMITTED_IMAGES) {
        SCOPED_TRACE(committed.file);
        const std::vector<std::byte> image = committed_vdso_image(committed.file);
        ASSERT_EQ(detail::elf_image(image.data(), image.size()).size(), image.size());
        for (const auto hash : {detail::SymbolHash::Gnu, detail::SymbolHash::Sysv}) {
            const bool carried = std::ranges::find(committed.hashes, hash) != committed.hashes.end();
            const auto* found = static_cast<const std::byte*>(
                detail::find_symbol(image, committed.getrandom.name, committed.getrandom.version, hash));
            EXPECT_EQ(found != nullptr, carried);
            if (found != nullptr) {
                EXPECT_TRUE(found >= image.data() && found < image.data() + image.size());
            }
            for (const auto& other : COMMITTED_IMAGES) {
                if (other.getrandom.name != committed.getrandom.name) {
                    EXPECT_EQ(
                        detail::find_symbol(image, other.getrandom.name, committed.getrandom.version, hash),
                        nullptr);
                    EXPECT_EQ(
                        detail::find_symbol(image, committed.getrandom.name, other.getrandom.version, hash),
                        nullptr);
                }
            }
        }
    }
}

// Corrupted copies of a real image, each in an allocation of exactly its
// size, so that AddressSanitizer or memcheck reports any read outside it: a
// lone ELF header, copies cut short, and copies with one to four bytes
// changed. Whatever the lookup returns must be null or lie inside the copy.
TEST(VdsoLookup, CorruptedImagesAreNeverReadOutside) {
    for (const auto& committed : COMMITTED_IMAGES) {
        SCOPED_TRACE(committed.file);
        const std::vector<std::byte> image = committed_vdso_image(committed.file);
        ASSERT_GT(image.size(), sizeof(ElfW(Ehdr)));
        const auto [name, version] = committed.getrandom;
        std::vector<std::vector<std::byte>> copies;
        copies.emplace_back(image.begin(), image.begin() + sizeof(ElfW(Ehdr)));
        for (const std::size_t cut : {std::size_t{0x100}, image.size() / 2, image.size() - 1}) {
            copies.emplace_back(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut));
        }
        std::mt19937 random(2026);
        constexpr int FLIPPED_COPIES = 2000;
        for (int i = 0; i < FLIPPED_COPIES; ++i) {
            std::vector<std::byte> copy = image;
            for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n) {
                copy[random() % copy.size()] ^= static_cast<std::byte>(1 + random() % 255);
            }
            copies.push_back(std::move(copy));
        }
        std::size_t found = 0;
        for (const auto& copy : copies) {
            // An allocation of exactly the copy's size.
            const auto exact = std::make_unique<std::byte[]>(copy.size());
            std::copy(copy.begin(), copy.end(), exact.get());
            const std::span<const std::byte> bytes(exact.get(), copy.size());
            // Read only for what the sanitizers say of it.
            static_cast<void>(detail::elf_image(bytes.data(), bytes.size()));
            for (const auto hash : {detail::SymbolHash::Gnu, detail::SymbolHash::Sysv}) {
                const auto* symbol =
                    static_cast<const std::byte*>(detail::find_symbol(bytes, name, version, hash));
                if (symbol != nullptr) {
                    ++found;
                    EXPECT_TRUE(symbol >= bytes.data() && symbol < bytes.data() + bytes.size());
                }
            }
        }
        // Most single flips miss the tables, so the copies must still mostly be found.
        EXPECT_GT(found, FLIPPED_COPIES * committed.hashes.size() / 2);
        for (const auto hash : committed.hashes) {
            EXPECT_EQ(detail::find_symbol(std::span(copies.front()), name, version, hash), nullptr);
        }
    }
}

// Where the kernel offers the call, os_random takes it; elsewhere it says so.
TEST(OsRandomPaths, VdsoPathIsTakenWhereTheKernelOffersIt) {
    utsname name{};
    ASSERT_EQ(::uname(&name), 0);
    int major = 0;
    int minor = 0;
    ASSERT_EQ(std::sscanf(name.release, "%d.%d", &major, &minor), 2);
    const bool new_kernel = std::array{major, minor} >= VDSO_GETRANDOM_SINCE;
    if (new_kernel && !vdso_image().empty()) {
        // Kernels from that release on export the call; the oracle must see it.
        EXPECT_TRUE(kernel_offers_vdso_getrandom()) << name.release;
    }
    EXPECT_EQ(detail::random_path(),
              kernel_offers_vdso_getrandom() ? RandomPath::Vdso : RandomPath::SystemCall);
    {
        HiddenVdso hidden;
        EXPECT_EQ(detail::random_path(), RandomPath::SystemCall);
    }
    EXPECT_EQ(detail::random_path(),
              kernel_offers_vdso_getrandom() ? RandomPath::Vdso : RandomPath::SystemCall);
}

// Every byte position of a buffer must be written: filled with a sentinel
// before each draw, a position that a random fill reaches keeps the sentinel
// eight times running with probability 2^-64.
TEST(OsRandomPaths, EveryLengthIsFilledCompletelyOnEveryPath) {
    constexpr std::uint8_t SENTINEL = 0xA5;
    constexpr int DRAWS = 8;
    for_each_path([&](RandomPath) {
        for (const std::size_t n : {1U, 12U, 24U, 25U, 64U, 4096U, 70000U}) {
            SCOPED_TRACE(n);
            std::vector<std::uint8_t> buffer(n);
            std::vector<bool> reached(n, false);
            for (int draw = 0; draw < DRAWS; ++draw) {
                std::fill(buffer.begin(), buffer.end(), SENTINEL);
                ASSERT_TRUE(os_random(buffer).has_value());
                for (std::size_t i = 0; i < n; ++i) {
                    reached[i] = reached[i] || buffer[i] != SENTINEL;
                }
            }
            const auto missed =
                static_cast<std::size_t>(std::find(reached.begin(), reached.end(), false) - reached.begin());
            EXPECT_EQ(missed, n) << "byte " << missed << " was never written";
        }
        std::vector<std::uint8_t> empty;
        EXPECT_TRUE(os_random(empty).has_value());
    });
}

// ---- In a child whose getrandom system calls fail ------------------------------

constexpr int CHILD_DREW = 0;
constexpr int CHILD_REFUSED = 1;
constexpr int CHILD_WRONG = 2;
constexpr int CHILD_NO_FILTER = 77;

// Runs `body` in a forked child and returns its exit status, -1 if it died.
int in_child(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// The order of the paths, seen from which getrandom refusals os_random
// survives in a forked child. A seeded vDSO state needs no system call; an
// unseeded one (a fresh state, or any state after fork) is seeded through
// one, and when that fails the vDSO reports the error and os_random falls
// back to the system call itself. The system call's refusal is final unless
// it says the call is missing (ENOSYS) or forbidden (EPERM), which leads to
// /dev/urandom.
TEST(OsRandomPaths, FallbackOrderHolds) {
    static constexpr std::uint8_t SENTINEL = 0x5A;
    const struct {
        const char* name;
        bool hide;
        bool seeded;
        int error;
        int expected;
    } cases[] = {
        {"seeded vDSO, system call failing", false, true, EIO, CHILD_DREW},
        {"unseeded vDSO, system call failing", false, false, EIO, CHILD_REFUSED},
        {"unseeded vDSO, system call missing", false, false, ENOSYS, CHILD_DREW},
        {"no vDSO, system call failing", true, true, EIO, CHILD_REFUSED},
        {"no vDSO, system call missing", true, true, ENOSYS, CHILD_DREW},
        {"no vDSO, system call forbidden", true, true, EPERM, CHILD_DREW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.hide && !kernel_offers_vdso_getrandom()) {
            continue;
        }
        std::optional<HiddenVdso> hidden;
        if (c.hide) {
            hidden.emplace();
        }
        const int status = in_child([&] {
            std::array<std::uint8_t, 24> nonce{};
            if (c.seeded && !os_random(nonce)) {
                return CHILD_WRONG;
            }
            if (!test::refuse_getrandom(c.error)) {
                return CHILD_NO_FILTER;
            }
            for (int draw = 0; draw < 200; ++draw) {
                nonce.fill(SENTINEL);
                const auto drawn = os_random(nonce);
                if (!drawn) {
                    return drawn.error() == VeilmarkError::RandomnessUnavailable ? CHILD_REFUSED
                                                                                 : CHILD_WRONG;
                }
                if (std::all_of(nonce.begin(), nonce.end(), [](std::uint8_t b) { return b == SENTINEL; })) {
                    return CHILD_WRONG;
                }
            }
            return CHILD_DREW;
        });
        if (status == CHILD_NO_FILTER) {
            GTEST_SKIP() << "seccomp filters are unavailable here";
        }
        EXPECT_EQ(status, c.expected);
    }
}

// ---- Fork and threads ------------------------------------------------------------

using Nonce = std::array<std::uint8_t, 12>;

bool draw(std::vector<Nonce>& into, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        Nonce nonce{};
        if (!os_random(nonce)) {
            return false;
        }
        into.push_back(nonce);
    }
    return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, size);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// A child forked after the parent has drawn shares the parent's memory, the
// vDSO state included; the kernel wipes that state in the child, so neither
// side may produce a nonce the other has.
TEST(OsRandomPaths, ForkedChildNeverRepeatsParentNonces) {
    constexpr std::size_t BEFORE = 1000;
    constexpr std::size_t AFTER = 3000;
    for_each_path([&](RandomPath) {
        std::vector<Nonce> parent;
        ASSERT_TRUE(draw(parent, BEFORE));
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            std::vector<Nonce> mine;
            const bool ok =
                draw(mine, AFTER) && write_all(pipe_fds[1], mine.data(), mine.size() * sizeof(Nonce));
            ::_exit(ok ? 0 : 1);
        }
        ::close(pipe_fds[1]);
        const bool drew = draw(parent, AFTER);
        std::vector<Nonce> child_nonces(AFTER);
        std::size_t received = 0;
        const std::size_t wanted = AFTER * sizeof(Nonce);
        auto* into = reinterpret_cast<std::uint8_t*>(child_nonces.data());
        while (received < wanted) {
            const ssize_t got = ::read(pipe_fds[0], into + received, wanted - received);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            received += static_cast<std::size_t>(got);
        }
        ::close(pipe_fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_TRUE(drew);
        ASSERT_EQ(received, wanted);

        std::vector<Nonce> all = parent;
        all.insert(all.end(), child_nonces.begin(), child_nonces.end());
        std::sort(all.begin(), all.end());
        EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    });
}

// Each thread draws through a state of its own, handed back when it exits:
// thousands of short-lived threads, a few at a time, leave the pool at about
// the size the few need, and no two threads ever shared a state.
TEST(OsRandomPaths, StatesOfExitedThreadsAreReused) {
    if (detail::random_path() != RandomPath::Vdso) {
        GTEST_SKIP() << "no vDSO getrandom here";
    }
    constexpr std::size_t THREADS = 3000;
    constexpr std::size_t AT_ONCE = 8;
    // Threads that find the free list empty at the same moment each map a
    // page, so growth is bounded by the threads alive at once: a page (at
    // most 64 states) for each. Without reuse it would be one state per thread.
    constexpr std::size_t GROWTH_BOUND = AT_ONCE * 64;
    std::vector<std::array<std::uint8_t, 16>> drawn(THREADS);
    std::vector<std::uint8_t> ok(THREADS, 0);
    const std::size_t before = detail::vdso_states_mapped();
    for (std::size_t start = 0; start < THREADS; start += AT_ONCE) {
        std::vector<std::jthread> wave;
        for (std::size_t k = start; k < start + AT_ONCE; ++k) {
            wave.emplace_back([&, k] { ok[k] = os_random(drawn[k]).has_value() ? 1 : 0; });
        }
    }
    const std::size_t after = detail::vdso_states_mapped();
    EXPECT_GT(after, 0U);
    EXPECT_LE(after - before, GROWTH_BOUND);
    EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), static_cast<std::ptrdiff_t>(THREADS));
    std::sort(drawn.begin(), drawn.end());
    EXPECT_EQ(std::adjacent_find(drawn.begin(), drawn.end()), drawn.end());
}

// A thread can draw after its state has gone back: from another
// thread-specific value's destructor, which glibc runs in up to
// PTHREAD_DESTRUCTOR_ITERATIONS rounds. A state it took then would be
// recorded where no destructor runs again (after the last round), and never
// come back. Threads that draw in every round, one after another, must leave
// the pool as it was.
std::atomic<int> exit_draws{0};
std::atomic<int> exit_draws_failed{0};
pthread_key_t exit_key{};

void draw_in_every_round(void* rounds_left) {
    std::array<std::uint8_t, 12> nonce{};
    ++(os_random(nonce) ? exit_draws : exit_draws_failed);
    const auto left = reinterpret_cast<std::uintptr_t>(rounds_left);
    if (left > 1) {
        ::pthread_setspecific(exit_key, reinterpret_cast<void*>(left - 1));
    }
}

TEST(OsRandomPaths, DrawsDuringThreadExitKeepThePoolsSize) {
    if (detail::random_path() != RandomPath::Vdso) {
        GTEST_SKIP() << "no vDSO getrandom here";
    }
    constexpr int THREADS = 300;
    ASSERT_EQ(::pthread_key_create(&exit_key, &draw_in_every_round), 0);
    const auto exiting_thread = [] {
        std::array<std::uint8_t, 12> nonce{};
        ASSERT_TRUE(os_random(nonce).has_value());
        ::pthread_setspecific(exit_key,
                              reinterpret_cast<void*>(std::uintptr_t{PTHREAD_DESTRUCTOR_ITERATIONS}));
    };
    // One thread first, so that the pool has a free state for the others.
    std::thread(exiting_thread).join();
    const std::size_t before = detail::vdso_states_mapped();
    for (int i = 0; i < THREADS; ++i) {
        std::thread(exiting_thread).join();
    }
    EXPECT_EQ(detail::vdso_states_mapped(), before);
    EXPECT_EQ(exit_draws.load(), (THREADS + 1) * PTHREAD_DESTRUCTOR_ITERATIONS);
    EXPECT_EQ(exit_draws_failed.load(), 0);
    ::pthread_key_delete(exit_key);
}

}  // namespace
}  // namespace veilmark
