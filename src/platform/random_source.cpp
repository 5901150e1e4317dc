#include "veilmark/random_source.hpp"
#include "platform/urandom_fallback.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/vdso_getrandom.hpp"

namespace veilmark {
namespace {

constexpr const char* URANDOM_PATH = "/dev/urandom";
constexpr const char* RANDOM_PATH = "/dev/random";
constexpr int NO_DESCRIPTOR = -1;

// Set once getrandom has answered ENOSYS or EPERM; it never becomes usable
// again in this process, so later calls go straight to the fallback.
std::atomic<bool> getrandom_missing{false};

// The fallback descriptor and the identity it had when it was opened. The
// number alone proves nothing: code that closes every descriptor (as
// daemonising code does) and then opens a file hands that file the same
// number. Written under setup_lock, identity first and the number last with
// release ordering; read lock-free with acquire ordering, so a caller that
// sees a number also sees the identity recorded for it (or a newer one, which
// then fails the check and sends it to the lock). Never closed by this code:
// it lives as long as the process, like the kernel generator it reads.
std::atomic<int> urandom_fd{NO_DESCRIPTOR};
std::atomic<dev_t> urandom_dev{0};
std::atomic<ino_t> urandom_ino{0};
// A plain pthread mutex with a static initialiser: it needs no constructor
// and locking it cannot throw, which this noexcept path requires.
pthread_mutex_t setup_lock = PTHREAD_MUTEX_INITIALIZER;

// The kernel's /dev/urandom character device (devices.txt: major 1, minor 9).
// /dev/zero is a character device too; only this number is the generator.
constexpr unsigned URANDOM_MAJOR = 1;
constexpr unsigned URANDOM_MINOR = 9;

[[nodiscard]] bool is_kernel_urandom(const struct stat& info) noexcept {
    return S_ISCHR(info.st_mode) && info.st_rdev == makedev(URANDOM_MAJOR, URANDOM_MINOR);
}

enum class Fill { Done, Missing, Failed };

// getrandom with flags 0 until `out` is full. Missing: the kernel or a
// sandbox refuses the call itself (ENOSYS, EPERM).
[[nodiscard]] Fill fill_with_getrandom(std::span<std::uint8_t> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == ENOSYS || errno == EPERM) {
                return Fill::Missing;
            }
            return Fill::Failed;
        }
        done += static_cast<std::size_t>(got);
    }
    return Fill::Done;
}

// Waits until the kernel generator is initialised: /dev/random polls readable
// from that moment on, whereas /dev/urandom would answer at once, seeded or not.
[[nodiscard]] bool wait_for_kernel_seed() noexcept {
    const int fd = ::open(RANDOM_PATH, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    pollfd request{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = 0;
    do {
        ready = ::poll(&request, 1, -1);
    } while (ready < 0 && errno == EINTR);
    ::close(fd);
    return ready == 1 && (request.revents & POLLIN) != 0;
}

// Opens /dev/urandom and checks that it is the kernel's generator, so that a
// regular file or another device planted in a chroot is never read; records
// its identity for the checks before each read. The first open waits for the
// generator's seed; a reopen comes after a successful read, so it need not.
// Call with setup_lock held.
[[nodiscard]] int open_urandom(bool wait_for_seed) noexcept {
    if (wait_for_seed && !wait_for_kernel_seed()) {
        return NO_DESCRIPTOR;
    }
    int fd = NO_DESCRIPTOR;
    do {
        fd = ::open(URANDOM_PATH, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return NO_DESCRIPTOR;
    }
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !is_kernel_urandom(info)) {
        ::close(fd);
        return NO_DESCRIPTOR;
    }
    urandom_dev.store(info.st_dev, std::memory_order_relaxed);
    urandom_ino.store(info.st_ino, std::memory_order_relaxed);
    urandom_fd.store(fd, std::memory_order_release);
    return fd;
}

// True while `fd` is still the descriptor that was opened: the same file
// (device and inode recorded at the open) and the kernel's generator.
[[nodiscard]] bool still_urandom(int fd) noexcept {
    struct stat info{};
    return ::fstat(fd, &info) == 0 && is_kernel_urandom(info) &&
           info.st_dev == urandom_dev.load(std::memory_order_relaxed) &&
           info.st_ino == urandom_ino.load(std::memory_order_relaxed);
}

// The shared descriptor in place of `stale` (NO_DESCRIPTOR on first use, or
// a number that no longer names /dev/urandom). Another thread may have
// replaced it already; otherwise it is opened anew. The stale number is not
// closed: whatever it names now belongs to someone else. A failed open is
// not remembered, so a later call may succeed (e.g. once a descriptor limit
// has eased).
[[nodiscard]] int replace_urandom(int stale) noexcept {
    if (::pthread_mutex_lock(&setup_lock) != 0) {
        return NO_DESCRIPTOR;
    }
    int fd = urandom_fd.load(std::memory_order_relaxed);
    if (fd == stale) {
        fd = open_urandom(stale == NO_DESCRIPTOR);
    }
    ::pthread_mutex_unlock(&setup_lock);
    return fd;
}

// Reads until `out` is full. False on an error or an end of file, which the
// real device never gives.
[[nodiscard]] bool read_fully(int fd, std::span<std::uint8_t> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::read(fd, out.data() + done, out.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

namespace detail {

std::expected<void, VeilmarkError> fill_from_urandom(std::span<std::uint8_t> out) noexcept {
    int fd = urandom_fd.load(std::memory_order_acquire);
    // The descriptor is checked before the read; one that no longer names the
    // generator is replaced once, and if that does not give the generator
    // either, nothing is read.
    if (fd == NO_DESCRIPTOR || !still_urandom(fd)) {
        fd = replace_urandom(fd);
        if (fd == NO_DESCRIPTOR || !still_urandom(fd)) {
            return std::unexpected(VeilmarkError::RandomnessUnavailable);
        }
    }
    if (!read_fully(fd, out)) {
        return std::unexpected(VeilmarkError::RandomnessUnavailable);
    }
    return {};
}

}  // namespace detail

std::expected<void, VeilmarkError> os_random(std::span<std::uint8_t> out) noexcept {
    // The same kernel generator without a system call, where the vDSO offers it.
    if (vdso::fill(out)) {
        return {};
    }
    if (!getrandom_missing.load(std::memory_order_acquire)) {
        switch (fill_with_getrandom(out)) {
            case Fill::Done:
                return {};
            case Fill::Failed:
                return std::unexpected(VeilmarkError::RandomnessUnavailable);
            case Fill::Missing:
                getrandom_missing.store(true, std::memory_order_release);
                break;
        }
    }
    return detail::fill_from_urandom(out);
}

}  // namespace veilmark
