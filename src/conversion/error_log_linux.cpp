// Linux errmsg.log written in place, where it cannot be replaced: a file truncated and rewritten, a FIFO or device
// written.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "conversion/copy_linux.hpp"
#include "conversion/file_system.hpp"
#include "conversion/hidden_name.hpp"
#include "conversion/last_error_linux.hpp"

namespace prtconv {

namespace fs = std::filesystem;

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
    const int flags = ::fcntl(fd, F_GETFL);
    const bool opened = ::fstat(fd, &found) == 0 && flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    // Only a regular file has a size to cut and data to flush; a device or FIFO is just written.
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
    const bool written = opened && (!regular || ::ftruncate(fd, 0) == 0) &&
                         write_all(fd, bytes.data(), bytes.size(), nullptr, ec) && (!regular || ::fsync(fd) == 0);
    if (!written && !ec) ec = last_error();
    if (::close(fd) != 0 && !ec) ec = last_error();
    return ec;
}

}  // namespace prtconv
