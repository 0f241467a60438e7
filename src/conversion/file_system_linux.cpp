// Linux side of the conversion's disk access: unnamed files named once complete, relative to one open folder.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "conversion/copy_linux.hpp"
#include "conversion/file_system.hpp"

namespace prtconv {

namespace fs = std::filesystem;

const bool file_name_ends_at_colon = false;
const std::string_view text_line_end = "\n";

fs::path path_from_text(const std::string& text) { return {text}; }
std::string text_from_path(const fs::path& path) { return path.native(); }

std::string error_text(const std::error_code& ec) { return ec.message(); }

fs::file_status path_status(const fs::path& path, std::error_code& ec) { return fs::status(path, ec); }
fs::file_status path_link_status(const fs::path& path, std::error_code& ec) { return fs::symlink_status(path, ec); }
bool names_a_device(const fs::path& /*path*/) { return false; }

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

bool same_file(const fs::path& a, const fs::path& b, std::error_code& ec) {
    struct stat first {};
    struct stat second {};
    ec.clear();
    if (::stat(a.c_str(), &first) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    if (::stat(b.c_str(), &second) != 0) {
        const int error = errno;
        // A dangling link is the only name that leads to no file at all, and it cannot be `a`.
        if (error == ENOENT && ::lstat(b.c_str(), &second) == 0 && S_ISLNK(second.st_mode)) return false;
        ec.assign(error, std::generic_category());
        return false;
    }
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The temporary name in the output folder, for the signal handler: plain data only, as the handler
// may only call async-signal-safe functions.
char staged_name[64];
volatile sig_atomic_t staged_folder_fd = -1;
struct sigaction previous_actions[NSIG];

// Every signal whose default action ends the process and that a handler can catch (real-time ones
// included); SIGXFSZ is ignored instead.
bool ends_the_process(int signal_number) {
    switch (signal_number) {
        case SIGKILL:
        case SIGSTOP:
        case SIGCHLD:
        case SIGCONT:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
        case SIGURG:
        case SIGWINCH:
        case SIGXFSZ:
            return false;
        default:
            return true;
    }
}

extern "C" void remove_staged_file_and_die(int signal_number) {
    const int folder = staged_folder_fd;
    if (folder >= 0) ::unlinkat(folder, staged_name, 0);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);  // delivered with the default action once this handler returns
}

// An unnamed file can be given a name through /proc (any user) or by AT_EMPTY_PATH (privileged).
int link_unnamed(int fd, int folder_fd, const char* name) {
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc_path, folder_fd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    const int error = errno;
    if (error != ENOENT) return error;
    if (::linkat(fd, "", folder_fd, name, AT_EMPTY_PATH) == 0) return 0;
    return errno == ENOENT ? error : errno;
}

// Owns the part file (or errmsg.log) being written until it takes its name in the folder, which is
// opened once so every step stays there even if the folder is renamed. The file is unnamed
// (O_TMPFILE) where the file system allows, so that no way of dying leaves it behind; elsewhere it
// has a short hidden name, removed on every way out that runs code, signals included.
class staged_file {
public:
    staged_file(const fs::path& target, mode_t mode) {
        // A size limit is a write failure like a full disk, not a reason to die, here or when the
        // outcome is printed afterwards.
        ::signal(SIGXFSZ, SIG_IGN);
        const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
        name_ = target.filename();
        // A folder that may be written and searched but not listed is enough, as for cp.
        folder_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_fd_ < 0) {
            error_ = last_error();
            return;
        }
        // Without /proc only a privileged process could name an unnamed file, and that is not
        // known until the end, so the named way is taken from the start.
        if (::access("/proc/self/fd", X_OK) == 0) {
            fd_ = ::openat(folder_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
            if (fd_ >= 0) return;
            // Only a file system without unnamed files falls back to a named one.
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS) {
                error_ = last_error();
                return;
            }
        }
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            arm_new_name(attempt);
            fd_ = ::openat(folder_fd_, staged_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd_ >= 0) {
                named_ = true;
                break;
            }
            error_ = last_error();
            disarm();
            if (error_ != std::errc::file_exists) return;
        }
        if (fd_ >= 0) error_.clear();
    }

    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;

    ~staged_file() {
        if (fd_ >= 0) ::close(fd_);
        if (named_) ::unlinkat(folder_fd_, staged_name, 0);
        disarm();
        if (folder_fd_ >= 0) ::close(folder_fd_);
    }

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] const std::error_code& error() const { return error_; }

    // Stable storage first, then the name, then the folder entry itself.
    std::error_code commit() {
        if (::fsync(fd_) != 0) return last_error();
        if (!named_) {
            // Usually the name is free (a stale part file was removed earlier): then the complete
            // file takes it in one step, and nothing else is ever named.
            const int link_error = link_unnamed(fd_, folder_fd_, name_.c_str());
            if (link_error != 0 && link_error != EEXIST) return {link_error, std::generic_category()};
            if (link_error == EEXIST && !link_under_new_name()) return error_;
        }
        if (named_ && ::renameat(folder_fd_, staged_name, folder_fd_, name_.c_str()) != 0) return last_error();
        named_ = false;
        disarm();
        const int closing = fd_;
        fd_ = -1;
        if (::close(closing) != 0) return last_error();
        // Best effort: the file is already complete under its name, and a folder that cannot be
        // read cannot be flushed.
        const int readable_folder = ::openat(folder_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (readable_folder >= 0) {
            ::fsync(readable_folder);
            ::close(readable_folder);
        }
        return {};
    }

private:
    // Gives the complete unnamed file a temporary name, to be renamed over the file in its place.
    bool link_under_new_name() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            arm_new_name(attempt);
            const int link_error = link_unnamed(fd_, folder_fd_, staged_name);
            if (link_error == 0) {
                named_ = true;
                return true;
            }
            error_.assign(link_error, std::generic_category());
            disarm();
            if (link_error != EEXIST) return false;
        }
        return false;
    }

    void arm_new_name(int attempt) {
        unsigned char random[8] = {};
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            std::memset(random, attempt, sizeof random);
        // The handler must never see a half-written name.
        staged_folder_fd = -1;
        std::snprintf(staged_name, sizeof staged_name, ".prtconv-%ld-%02x%02x%02x%02x%02x%02x%02x%02x.tmp",
                      static_cast<long>(::getpid()), random[0], random[1], random[2], random[3], random[4], random[5],
                      random[6], random[7]);
        if (!armed_) {
            armed_ = true;
            struct sigaction action {};
            action.sa_handler = remove_staged_file_and_die;
            sigfillset(&action.sa_mask);
            for (int number = 1; number < NSIG; ++number) {
                if (!ends_the_process(number) || ::sigaction(number, nullptr, &previous_actions[number]) != 0) continue;
                // A signal the caller chose to ignore stays ignored.
                if (previous_actions[number].sa_handler != SIG_IGN) ::sigaction(number, &action, nullptr);
            }
        }
        staged_folder_fd = folder_fd_;
    }

    void disarm() {
        if (!armed_) return;
        staged_folder_fd = -1;
        for (int number = 1; number < NSIG; ++number) {
            if (ends_the_process(number)) ::sigaction(number, &previous_actions[number], nullptr);
        }
        armed_ = false;
    }

    std::string name_;
    int folder_fd_ = -1;
    int fd_ = -1;
    bool named_ = false;
    bool armed_ = false;
    std::error_code error_;
};

}  // namespace

delivery_outcome deliver_copy(const std::string& input_text, const fs::path& target) {
    const int in_fd = ::open(input_text.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) return {fault::input, last_error()};
    delivery_outcome outcome;
    struct stat input {};
    if (::fstat(in_fd, &input) != 0) {
        outcome = {fault::input, last_error()};
    } else {
        // The input's read and write bits, never execute bits: the part file is never more open
        // than the input, from the moment it exists (the umask still applies).
        staged_file staged(target, input.st_mode & 0666);
        if (staged.error()) {
            outcome = {fault::output, staged.error()};
        } else {
            const copy_outcome copied = copy_contents(in_fd, staged.fd());
            if (copied.where != fault::none) {
                outcome = {copied.where, copied.cause};
            } else if (const std::error_code ec = staged.commit()) {
                outcome = {fault::output, ec};
            }
        }
    }
    ::close(in_fd);
    return outcome;
}

// Identity guard, as before the namespace test: removes the stale file unless it is the input.
stale_outcome remove_stale(const fs::path& target, const std::string& input_text) {
    std::error_code ec;
    const bool is_input = same_file(path_from_text(input_text), target, ec);
    if (ec) return {stale_result::failed, ec};
    if (is_input) return {stale_result::is_input, {}};
    fs::remove(target, ec);
    return {ec ? stale_result::failed : stale_result::removed, ec};
}

fs::path real_file_name(const fs::path& input_path) { return input_path.filename(); }

std::error_code overwrite_in_place(const fs::path& target, std::string_view bytes) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code ec;
    if (write_all(fd, bytes.data(), bytes.size(), nullptr, ec) && ::fsync(fd) != 0) ec = last_error();
    ::close(fd);
    return ec;
}

std::error_code deliver_bytes(const fs::path& target, std::string_view bytes) {
    staged_file staged(target, 0666);
    if (staged.error()) return staged.error();
    std::error_code ec;
    if (!write_all(staged.fd(), bytes.data(), bytes.size(), nullptr, ec)) return ec;
    return staged.commit();
}

}  // namespace prtconv
