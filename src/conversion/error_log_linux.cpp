// Linux errmsg.log written in place, where it cannot be replaced: a file truncated and rewritten, a FIFO or device
// written.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>

#include "conversion/copy_linux.hpp"
#include "conversion/file_system.hpp"
#include "conversion/hidden_name.hpp"
#include "conversion/last_error_linux.hpp"

namespace prtconv {

namespace fs = std::filesystem;

namespace {

// Writes to a FIFO or device opened without blocking: what it does not take within about a second is a failure,
// and a reader that went away is one too (EPIPE), not a SIGPIPE that ends the run with the line lost.
bool write_promptly(int fd, std::string_view bytes, std::error_code& ec) {
    sigset_t pipe_signal;
    sigset_t previous;
    sigset_t pending_before;
    ::sigemptyset(&pipe_signal);
    ::sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    ::sigpending(&pending_before);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(about_a_second_ms);
    while (!bytes.empty() && !ec) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n == 0) {
            ec = std::make_error_code(std::errc::no_space_on_device);
        } else if (errno == EAGAIN) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ec = std::make_error_code(std::errc::timed_out);
            } else {
                pollfd ready{fd, POLLOUT, 0};
                ::poll(&ready, 1, static_cast<int>(left.count()));
            }
        } else if (errno != EINTR) {
            ec = last_error();
        }
    }
    // The SIGPIPE this write raised is taken here; one that was pending before stays.
    if (::sigismember(&pending_before, SIGPIPE) == 0) {
        const timespec now{0, 0};
        ::sigtimedwait(&pipe_signal, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return !ec;
}

}  // namespace

std::error_code overwrite_in_place(const fs::path& target, std::string_view bytes) {
    // Never created here, but through a link whose file is not there yet, as a shell's redirection
    // creates it (the kernel refuses that in sticky world-writable folders); without blocking on a
    // FIFO that nobody reads.
    constexpr int flags_to_write = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(target.c_str(), flags_to_write);
    struct stat entry {};
    if (fd < 0 && errno == ENOENT && ::lstat(target.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode))
        fd = ::open(target.c_str(), flags_to_write | O_CREAT, 0666);
    if (fd < 0) return last_error();
    std::error_code ec;
    struct stat found {};
    const bool opened = ::fstat(fd, &found) == 0;
    // Only a regular file has a size to cut and data to flush; a device or FIFO is just written, and never waited
    // for longer than about a second.
    const bool regular = opened && S_ISREG(found.st_mode);
    // Runs that fail at once write one after the other, so that the file holds one whole line; a
    // lock someone else keeps is waited for a second at most.
    if (regular) {
        constexpr int pause_ms = 10;
        for (int waited = 0; waited < about_a_second_ms && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
             waited += pause_ms) {
            const timespec pause{0, pause_ms * 1'000'000L};
            ::nanosleep(&pause, nullptr);
        }
    }
    const bool written = opened && (regular ? ::ftruncate(fd, 0) == 0 &&
                                                  write_all(fd, bytes.data(), bytes.size(), nullptr, ec) &&
                                                  ::fsync(fd) == 0
                                            : write_promptly(fd, bytes, ec));
    if (!written && !ec) ec = last_error();
    if (::close(fd) != 0 && !ec) ec = last_error();
    return ec;
}

}  // namespace prtconv
