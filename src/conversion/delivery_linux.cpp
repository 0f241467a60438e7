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
#include "conversion/folder_entries_linux.hpp"
#include "conversion/hidden_name.hpp"
#include "conversion/hidden_name_linux.hpp"
#include "conversion/last_error_linux.hpp"
#include "conversion/leftovers_linux.hpp"
#include "conversion/signals_linux.hpp"
#include "conversion/unique_fd_linux.hpp"
#include "conversion/volumes_linux.hpp"

namespace prtconv {

namespace fs = std::filesystem;

struct folder_handle::owner {
    unique_fd fd;
};

namespace {

// Whether this process may name a file by its descriptor (linkat with AT_EMPTY_PATH), the way left
// where /proc is missing. The kernel checks that right before it looks at the new name, so a link
// onto "." answers EEXIST where it is granted and ENOENT where not, and never makes a name.
bool may_link_by_descriptor(int folder_fd) {
    return ::linkat(folder_fd, "", folder_fd, ".", AT_EMPTY_PATH) != 0 && errno == EEXIST;
}

// An unnamed file can be given a name through /proc (any user) or by AT_EMPTY_PATH (privileged).
std::error_code link_unnamed(int fd, int folder_fd, const char* name) {
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc_path, folder_fd, name, AT_SYMLINK_FOLLOW) == 0) return {};
    const std::error_code through_proc = last_error();
    if (through_proc != std::errc::no_such_file_or_directory) return through_proc;
    if (::linkat(fd, "", folder_fd, name, AT_EMPTY_PATH) == 0) return {};
    return errno == ENOENT ? through_proc : last_error();
}

// Owns the part file (or errmsg.log) being written until it takes its name in the open folder, so
// that every step stays there even if the folder is renamed. The file is unnamed
// (O_TMPFILE) where the file system allows, so that no way of dying leaves it behind; elsewhere it
// has a short hidden name, tracked for the signal handler and removed on every way out that runs code.
class staged_file {
public:
    staged_file(const folder_handle& folder, const fs::path& name, mode_t mode)
        : name_(name), folder_fd_(static_cast<int>(folder.native())) {
        // Without /proc only a privileged process can name an unnamed file; any other takes the
        // named way from the start.
        if (::access("/proc/self/fd", X_OK) == 0 || may_link_by_descriptor(folder_fd_)) {
            fd_.reset(::openat(folder_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
            if (fd_) {
                hold_as_live(fd_, folder_fd_, nullptr);
                return;
            }
            // Only a file system without unnamed files falls back to a named one.
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS) {
                error_ = last_error();
                return;
            }
        }
        if (const std::error_code announced = announce()) {
            error_ = announced;
            return;
        }
        for (int attempt = 0; attempt < hidden_name_attempts; ++attempt) {
            const std::string hidden = new_hidden_name(attempt, ".tmp");
            // Made and tracked together: the handler removes the name only if this run made it.
            error_ = with_signals_held([&] {
                fd_.reset(::openat(folder_fd_, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
                if (!fd_) return last_error();
                if (const std::error_code taken = hold_as_live(fd_, folder_fd_, hidden.c_str())) return taken;
                return take_hidden_name(hidden);
            });
            if (error_ != std::errc::file_exists) return;
        }
    }

    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;

    ~staged_file() {
        fd_.reset();
        if (!pending_.tracked()) return;
        ::unlinkat(folder_fd_, staged_name_.c_str(), 0);
        pending_.settle();
    }

    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] const std::error_code& error() const { return error_; }

    // Stable storage first, then the name, then the folder entry itself.
    std::error_code commit() {
        if (::fsync(fd_.get()) != 0) return last_error();
        if (!pending_.tracked()) {
            // Usually the name is free (a stale part file was removed earlier): then the complete
            // file takes it in one step, and nothing else is ever named.
            const std::error_code linked = link_unnamed(fd_.get(), folder_fd_, name_.c_str());
            if (!linked) return finish();
            if (linked != std::errc::file_exists) return linked;
            if (const std::error_code hidden = link_under_new_name()) return hidden;
        }
        const std::error_code renamed = with_signals_held([&]() -> std::error_code {
            if (::renameat(folder_fd_, staged_name_.c_str(), folder_fd_, name_.c_str()) != 0) return last_error();
            pending_.settle();
            return {};
        });
        return renamed ? renamed : finish();
    }

private:
    // Tracks the hidden name just made; where no slot is free, the name is removed again at once.
    std::error_code take_hidden_name(const std::string& hidden) {
        if (pending_.track(folder_fd_, hidden)) {
            staged_name_ = hidden;
            return {};
        }
        ::unlinkat(folder_fd_, hidden.c_str(), 0);
        fd_.reset();
        return std::make_error_code(std::errc::too_many_files_open);
    }

    // Where a folder's sweep lists nothing unless told, a hidden name is announced first (and where it cannot be,
    // none is given).
    std::error_code announce() {
        if (!announced_) announced_ = std::make_unique<announcement>(folder_fd_, promises_of_fd(folder_fd_));
        if (*announced_) return {};
        const std::error_code failed = last_error();
        return failed ? failed : std::make_error_code(std::errc::permission_denied);
    }

    // Gives the complete unnamed file a temporary name, to be renamed over the file in its place.
    std::error_code link_under_new_name() {
        if (const std::error_code announced = announce()) return announced;
        std::error_code linked;
        for (int attempt = 0; attempt < hidden_name_attempts; ++attempt) {
            const std::string hidden = new_hidden_name(attempt, ".tmp");
            linked = with_signals_held([&] {
                const std::error_code ec = link_unnamed(fd_.get(), folder_fd_, hidden.c_str());
                return ec ? ec : take_hidden_name(hidden);
            });
            if (linked != std::errc::file_exists) return linked;
        }
        return linked;
    }

    // The file is complete on stable storage under its name: what a close or the folder's flush
    // says now cannot undo the delivery, and a folder that cannot be read cannot be flushed.
    std::error_code finish() {
        fd_.reset();
        flush_folder(folder_fd_);
        return {};
    }

    std::string name_;
    std::string staged_name_;
    int folder_fd_ = -1;  // owned by the caller's folder_handle
    unique_fd fd_;
    pending_file pending_;
    std::error_code error_;
    // Destroyed first of all, once the destructor's body has settled the hidden name.
    std::unique_ptr<announcement> announced_;
};

}  // namespace

folder_handle::folder_handle() = default;
folder_handle::folder_handle(fs::path path, std::unique_ptr<owner> native)
    : path_(std::move(path)), owner_(std::move(native)) {}
folder_handle::folder_handle(folder_handle&&) noexcept = default;
folder_handle& folder_handle::operator=(folder_handle&&) noexcept = default;
folder_handle::~folder_handle() = default;

std::intptr_t folder_handle::native() const { return owner_ ? owner_->fd.get() : -1; }

folder_handle open_folder(const fs::path& path, std::error_code& ec) {
    // Searching and writing are all it takes; listing is not needed.
    unique_fd fd(::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        ec = last_error();
        return {};
    }
    return {path, std::make_unique<folder_handle::owner>(folder_handle::owner{std::move(fd)})};
}

delivery_outcome deliver_copy(const fs::path& input_path, const folder_handle& folder, const fs::path& name) {
    const unique_fd input_fd(::open(input_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input_fd) return {fault::input, last_error()};
    struct stat input {};
    if (::fstat(input_fd.get(), &input) != 0) return {fault::input, last_error()};
    // The input's read and write bits, never execute bits: the part file is never more open
    // than the input, from the moment it exists (the umask still applies).
    staged_file staged(folder, name, input.st_mode & 0666);
    if (staged.error()) return {fault::output, staged.error()};
    const copy_outcome copied = copy_contents(input_fd.get(), staged.fd());
    if (copied.where != fault::none) return {copied.where, copied.cause};
    if (const std::error_code ec = staged.commit()) return {fault::output, ec};
    return {};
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
