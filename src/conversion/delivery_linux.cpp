// Linux delivery: the part file (and errmsg.log) written unnamed and named once complete, relative to one open folder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "conversion/copy_linux.hpp"
#include "conversion/file_system.hpp"
#include "conversion/hidden_name.hpp"
#include "conversion/hidden_name_linux.hpp"
#include "conversion/last_error_linux.hpp"
#include "conversion/leftovers_linux.hpp"
#include "conversion/unique_fd_linux.hpp"
#include "conversion/volumes_linux.hpp"

namespace prtconv {

namespace fs = std::filesystem;

namespace {

// Whether this process may name a file by its descriptor (linkat with AT_EMPTY_PATH), the way left
// where /proc is missing. The kernel checks that right before it looks at the new name, so a link
// onto "." answers EEXIST where it is granted and ENOENT where not, and never makes a name.
bool may_link_by_descriptor(int folder_fd) {
    return ::linkat(folder_fd, "", folder_fd, ".", AT_EMPTY_PATH) != 0 && errno == EEXIST;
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

// Owns the part file (or errmsg.log) being written until it takes its name in the open folder, so
// that every step stays there even if the folder is renamed. The file is unnamed
// (O_TMPFILE) where the file system allows, so that no way of dying leaves it behind; elsewhere it
// has a short hidden name, removed on every way out that runs code, signals included.
class staged_file {
public:
    staged_file(const folder_handle& folder, const fs::path& name, mode_t mode)
        : name_(name), folder_fd_(static_cast<int>(folder.native())) {
        // Without /proc only a privileged process can name an unnamed file; any other takes the
        // named way from the start.
        if (::access("/proc/self/fd", X_OK) == 0 || may_link_by_descriptor(folder_fd_)) {
            fd_ = hold_as_live(::openat(folder_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode), folder_fd_, nullptr);
            if (fd_ >= 0) return;
            // Only a file system without unnamed files falls back to a named one.
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS) {
                error_ = last_error();
                return;
            }
        }
        if (!announce()) return;
        for (int attempt = 0; attempt < hidden_name_attempts && fd_ < 0; ++attempt) {
            staged_name_ = arm_hidden_name(folder_fd_, attempt, ".tmp");
            fd_ =
                hold_as_live(::openat(folder_fd_, staged_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode),
                             folder_fd_, staged_name_.c_str());
            if (fd_ >= 0) {
                named_ = true;
                break;
            }
            error_ = last_error();
            disarm_hidden_name();
            if (error_ != std::errc::file_exists) return;
        }
        if (fd_ >= 0) error_.clear();
    }

    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;

    ~staged_file() {
        if (fd_ >= 0) ::close(fd_);
        if (named_) ::unlinkat(folder_fd_, staged_name_.c_str(), 0);
        disarm_hidden_name();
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
        if (named_ && ::renameat(folder_fd_, staged_name_.c_str(), folder_fd_, name_.c_str()) != 0) return last_error();
        named_ = false;
        disarm_hidden_name();
        // The file is complete on stable storage under its name: what a close or the folder's flush
        // says now cannot undo the delivery, and a folder that cannot be read cannot be flushed.
        ::close(fd_);
        fd_ = -1;
        const int readable_folder = ::openat(folder_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (readable_folder >= 0) {
            ::fsync(readable_folder);
            ::close(readable_folder);
        }
        return {};
    }

private:
    // Where a folder's sweep lists nothing unless told, a hidden name is announced first (and where it cannot be,
    // none is given).
    bool announce() {
        if (!announced_) announced_ = std::make_unique<announcement>(folder_fd_, promises_of_fd(folder_fd_));
        if (*announced_) return true;
        error_ = last_error();
        if (!error_) error_ = std::make_error_code(std::errc::permission_denied);
        return false;
    }

    // Gives the complete unnamed file a temporary name, to be renamed over the file in its place.
    bool link_under_new_name() {
        if (!announce()) return false;
        for (int attempt = 0; attempt < hidden_name_attempts; ++attempt) {
            staged_name_ = arm_hidden_name(folder_fd_, attempt, ".tmp");
            const int link_error = link_unnamed(fd_, folder_fd_, staged_name_.c_str());
            if (link_error == 0) {
                named_ = true;
                return true;
            }
            error_.assign(link_error, std::generic_category());
            disarm_hidden_name();
            if (link_error != EEXIST) return false;
        }
        return false;
    }

    std::string name_;
    std::string staged_name_;
    int folder_fd_ = -1;
    int fd_ = -1;
    bool named_ = false;
    std::error_code error_;
    // Destroyed after the hidden name is settled.
    std::unique_ptr<announcement> announced_;
};

}  // namespace

folder_handle::~folder_handle() {
    if (native_ != invalid) ::close(static_cast<int>(native_));
}

folder_handle open_folder(const fs::path& path, std::error_code& ec) {
    // Searching and writing are all it takes; listing is not needed.
    const int fd = ::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ec = last_error();
        return {};
    }
    return {path, fd};
}

delivery_outcome deliver_copy(const fs::path& input_path, const folder_handle& folder, const fs::path& name) {
    const int in_fd = ::open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) return {fault::input, last_error()};
    delivery_outcome outcome;
    struct stat input {};
    if (::fstat(in_fd, &input) != 0) {
        outcome = {fault::input, last_error()};
    } else {
        // The input's read and write bits, never execute bits: the part file is never more open
        // than the input, from the moment it exists (the umask still applies).
        staged_file staged(folder, name, input.st_mode & 0666);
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

std::error_code deliver_bytes(const fs::path& target, std::string_view bytes) {
    std::error_code opened;
    const folder_handle folder = open_folder(target.parent_path(), opened);
    if (!folder) return opened;
    // What dead runs left here while writing errmsg.log goes before this run stages its own.
    sweep_folder(static_cast<int>(folder.native()));
    staged_file staged(folder, target.filename(), 0666);
    if (staged.error()) return staged.error();
    std::error_code ec;
    if (!write_all(staged.fd(), bytes.data(), bytes.size(), nullptr, ec)) return ec;
    return staged.commit();
}

}  // namespace prtconv
