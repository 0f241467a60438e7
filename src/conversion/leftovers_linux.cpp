// Linux sweep of dead runs' hidden files: only the tool's own, only where a run could have left one, and only once
// its death is proven.
#include "conversion/leftovers_linux.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "conversion/folder_entries_linux.hpp"
#include "conversion/hidden_name.hpp"
#include "conversion/last_error_linux.hpp"
#include "conversion/leftovers.hpp"

namespace prtconv {

namespace {

// The marker's fixed, marked name: nothing a user would name a file, and no leftover itself.
const std::string& marker_name() {
    static const std::string name = hidden_name_text(0, 0, ".pending");
    return name;
}

// When the process `process_id` started, in seconds of the wall clock, where /proc tells.
std::optional<double> process_start(pid_t process_id) {
    std::ifstream stat_file("/proc/" + std::to_string(process_id) + "/stat");
    std::string text;
    std::getline(stat_file, text);
    // The command name in parentheses may hold anything; the fields after its last parenthesis are plain.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    constexpr int start_time_field = 20;  // the 22nd of the line, the 20th after the name
    for (int i = 0; i < start_time_field && fields >> field; ++i) {
    }
    if (!fields) return std::nullopt;
    timespec now{};
    timespec since_boot{};
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0)
        return std::nullopt;
    const double boot = static_cast<double>(now.tv_sec - since_boot.tv_sec) +
                        static_cast<double>(now.tv_nsec - since_boot.tv_nsec) / 1e9;
    return boot + std::stod(field) / static_cast<double>(ticks);
}

// The process a hidden name gives is gone, on a file system no other machine reaches: no such process in this
// process's view, or the one with that id now started after the entry last changed (ids are taken again), where
// that time is the maker's own: a staged file's, written by its maker, or an aside's on a local kernel file system,
// whose rename set it.
bool maker_gone(unsigned long process_id, const volume_promises& promises, const struct stat& entry, bool staged) {
    if (!promises.only_this_machine || process_id == 0 || process_id > static_cast<unsigned long>(INT32_MAX))
        return false;
    const auto pid = static_cast<pid_t>(process_id);
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (!staged && !promises.keeps_identities) return false;
    const auto seconds = [](const timespec& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    const double changed = std::max(seconds(entry.st_ctim), seconds(entry.st_mtim));
    // Clocks of file systems and of the kernel's process accounting may differ by their coarse resolutions.
    constexpr double tolerance_s = 2;
    const std::optional<double> started = process_start(pid);
    return started && *started > changed + tolerance_s;
}

// One hidden entry: observed, decided, settled. The lock is kept until it is settled, so that no other sweep
// handles it at the same time. Returns whether it is still there.
bool settle(int folder_fd, const std::string& name, const hidden_leftover& found, const volume_promises& promises) {
    leftover_facts facts;
    facts.marked = true;
    struct stat named {};
    if (::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return errno != ENOENT;
    // A folder or a device is nothing the tool leaves; a device could act on being opened.
    if (!S_ISREG(named.st_mode) && !S_ISLNK(named.st_mode)) return true;
    unique_fd lock;
    if (S_ISREG(named.st_mode)) {
        lock = open_to_lock(folder_fd, name.c_str());
        struct stat opened {};
        facts.holdable = lock && ::fstat(lock.get(), &opened) == 0 && same_file(opened, named);
        facts.held = facts.holdable && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0;
        // Once locked, the name must still be this file's: a sweep or its run may have moved it meanwhile.
        struct stat again {};
        if (facts.holdable && !facts.held &&
            (::fstatat(folder_fd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(again, opened)))
            return true;
    }
    facts.maker_gone = maker_gone(found.process_id, promises, named, found.staged);
    switch (decide_leftover(facts, found.staged)) {
        case leftover_step::remove:
            return ::unlinkat(folder_fd, name.c_str(), 0) != 0;
        case leftover_step::give_back:
            return static_cast<bool>(give_name_back(folder_fd, name, found.original));
        case leftover_step::leave:
            break;
    }
    return true;
}

}  // namespace

unique_fd open_to_lock(int folder_fd, const char* name) {
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    unique_fd fd(::openat(folder_fd, name, O_RDONLY | flags));
    if (!fd && errno == EACCES) fd.reset(::openat(folder_fd, name, O_WRONLY | flags));
    return fd;
}

std::error_code hold_as_live(unique_fd& fd, int folder_fd, const char* name) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // Where the file system has no such locks, no sweep can take the file either.
        if (errno != EWOULDBLOCK || name == nullptr) return {};
    } else {
        struct stat named {};
        // A sweep that had the lock first and let it go has removed the name.
        if (name == nullptr || ::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            return {};
    }
    fd.reset();
    return std::make_error_code(std::errc::file_exists);
}

announcement::announcement(int folder_fd, const volume_promises& promises)
    : folder_fd_(folder_fd), needed_(promises.announces_leftovers) {
    if (!needed_) return;
    const char* name = marker_name().c_str();
    // A sweep removes the marker while it holds it alone; a marker opened just before that is opened again.
    for (int attempt = 0; attempt < hidden_name_attempts; ++attempt) {
        constexpr int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
        created_ = true;
        unique_fd fd(::openat(folder_fd, name, flags | O_CREAT | O_EXCL, 0666));
        if (!fd && errno == EEXIST) {
            created_ = false;
            fd.reset(::openat(folder_fd, name, flags));
        }
        if (!fd || ::flock(fd.get(), LOCK_SH) != 0) return;
        struct stat held {};
        struct stat named {};
        if (::fstat(fd.get(), &held) != 0 || ::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_file(held, named))
            continue;
        // Any user's run may have to announce here, whatever the umask of the one that made the marker; each
        // announcer adds a byte, so that the maker can tell at the end whether it was the only one.
        if (created_) ::fchmod(fd.get(), 0666);
        if (::write(fd.get(), "+", 1) != 1) return;
        // On stable storage before any hidden name it announces can be: a power cut must never keep the name
        // without the marker.
        if (::fsync(fd.get()) != 0 || !flush_folder(folder_fd)) return;
        marker_ = std::move(fd);
        return;
    }
}

announcement::~announcement() {
    if (!marker_) return;
    struct stat held {};
    struct stat named {};
    const char* name = marker_name().c_str();
    if (created_ && ::flock(marker_.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(marker_.get(), &held) == 0 &&
        held.st_size == 1 && ::fstatat(folder_fd_, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named)) {
        // What it announced is settled on stable storage before the marker goes.
        if (flush_folder(folder_fd_)) ::unlinkat(folder_fd_, name, 0);
        return;
    }
    // Others announced here too: what they left, if they died, is this run's to sweep.
    marker_.reset();
    sweep_folder(folder_fd_);
}

std::error_code rename_without_replacing(int folder_fd, const std::string& from, const std::string& to) {
    return ::syscall(SYS_renameat2, folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0
               ? std::error_code()
               : last_error();
}

bool knows_no_such_rename(const std::error_code& error) {
    return error == std::errc::invalid_argument || error == std::errc::function_not_supported;
}

std::error_code give_name_back(int folder_fd, const std::string& hidden, const std::string& name) {
    std::error_code error = rename_without_replacing(folder_fd, hidden, name);
    if (!error) return {};
    if (knows_no_such_rename(error)) {
        if (::linkat(folder_fd, hidden.c_str(), folder_fd, name.c_str(), 0) == 0)
            return ::unlinkat(folder_fd, hidden.c_str(), 0) == 0 ? std::error_code() : last_error();
        error = last_error();
    }
    // A run that died between that link and the unlink left the name back, and the hidden one a second name of the
    // same file: only the hidden one goes.
    struct stat at_hidden {};
    struct stat at_name {};
    if (error != std::errc::file_exists || ::fstatat(folder_fd, hidden.c_str(), &at_hidden, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(folder_fd, name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) != 0 || at_hidden.st_nlink < 2 ||
        !same_file(at_hidden, at_name))
        return error;
    return ::unlinkat(folder_fd, hidden.c_str(), 0) == 0 ? std::error_code() : last_error();
}

void sweep_folder(int folder_fd) {
    const volume_promises promises = promises_of_fd(folder_fd);
    // Where the file system announces its leftovers, a folder without the marker holds none: nothing is listed.
    unique_fd marker;
    if (promises.announces_leftovers) {
        marker.reset(::openat(folder_fd, marker_name().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // A run that holds it is in the middle of naming something: its files are live, a later sweep looks.
        if (!marker || ::flock(marker.get(), LOCK_EX | LOCK_NB) != 0) return;
    }
    // Listed first and handled after, so that an entry renamed back is not met again.
    const auto listing = list_folder(folder_fd);
    // A folder that cannot be listed keeps what it holds.
    if (!listing) return;
    std::vector<std::pair<std::string, hidden_leftover>> found;
    for (const std::string& name : *listing)
        if (auto leftover = read_hidden_name(name)) found.emplace_back(name, std::move(*leftover));
    bool any_left = false;
    for (const auto& [name, leftover] : found) any_left = settle(folder_fd, name, leftover, promises) || any_left;
    // Nothing left to announce: the marker goes while this sweep holds it alone.
    if (marker && !any_left && flush_folder(folder_fd)) ::unlinkat(folder_fd, marker_name().c_str(), 0);
}

void sweep_leftovers(const folder_handle& folder) { sweep_folder(static_cast<int>(folder.native())); }

}  // namespace prtconv
