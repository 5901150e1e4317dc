#include "random_source.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vdso_getrandom.hpp"

namespace veilmark {
namespace {

constexpr const char* URANDOM_PATH = "/dev/urandom";
constexpr const char* RANDOM_PATH = "/dev/random";
constexpr int NO_DESCRIPTOR = -1;

// Set once getrandom has answered ENOSYS or EPERM; it never becomes usable
// again in this process, so later calls go straight to the fallback.
std::atomic<bool> getrandom_missing{false};

// The fallback descriptor. Written once, under setup_lock, with release
// ordering; read lock-free with acquire ordering, so a caller that sees a
// descriptor also sees it fully opened and checked. Never closed: it lives
// as long as the process, like the kernel generator it reads.
std::atomic<int> urandom_fd{NO_DESCRIPTOR};
// A plain pthread mutex with a static initialiser: it needs no constructor
// and locking it cannot throw, which this noexcept path requires.
pthread_mutex_t setup_lock = PTHREAD_MUTEX_INITIALIZER;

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

// Opens /dev/urandom and checks that it is a character device, so that a
// regular file planted in a chroot is never taken for the kernel's source.
[[nodiscard]] int open_urandom() noexcept {
    if (!wait_for_kernel_seed()) {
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
    if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) {
        ::close(fd);
        return NO_DESCRIPTOR;
    }
    return fd;
}

// The shared descriptor, opened by the first caller that needs it. A failed
// attempt is not remembered, so a later call may succeed (e.g. once a
// descriptor limit has eased).
[[nodiscard]] int shared_urandom() noexcept {
    int fd = urandom_fd.load(std::memory_order_acquire);
    if (fd != NO_DESCRIPTOR) {
        return fd;
    }
    if (::pthread_mutex_lock(&setup_lock) != 0) {
        return NO_DESCRIPTOR;
    }
    fd = urandom_fd.load(std::memory_order_relaxed);
    if (fd == NO_DESCRIPTOR) {
        fd = open_urandom();
        if (fd != NO_DESCRIPTOR) {
            urandom_fd.store(fd, std::memory_order_release);
        }
    }
    ::pthread_mutex_unlock(&setup_lock);
    return fd;
}

}  // namespace

namespace detail {

std::expected<void, VeilmarkError> fill_from_urandom(std::span<std::uint8_t> out) noexcept {
    const int fd = shared_urandom();
    if (fd == NO_DESCRIPTOR) {
        return std::unexpected(VeilmarkError::RandomnessUnavailable);
    }
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::read(fd, out.data() + done, out.size() - done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(VeilmarkError::RandomnessUnavailable);
        }
        if (got == 0) {
            // End of file never happens on the real device.
            return std::unexpected(VeilmarkError::RandomnessUnavailable);
        }
        done += static_cast<std::size_t>(got);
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
