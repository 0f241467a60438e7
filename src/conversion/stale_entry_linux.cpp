// Linux side of the stale part file: observations for the decision, then one unlink, or the test by moving aside.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <pthread.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "conversion/file_system.hpp"
#include "conversion/hidden_name.hpp"
#include "conversion/hidden_name_linux.hpp"
#include "conversion/signals_linux.hpp"
#include "conversion/stale_entry.hpp"

namespace prtconv {

namespace fs = std::filesystem;

namespace {

constexpr long zfs_magic = 0x2fc12fc1;
constexpr long f2fs_magic = 0xf2f52010;
constexpr long overlayfs_magic = 0x794c7630;
constexpr long sockfs_magic = 0x534f434b;
constexpr long anon_inode_magic = 0x09041934;

// Local kernel file systems give every file one device and inode number for as long as it lives,
// and no other file the same; so do the kernel's own objects (pipes, sockets, /proc, /dev). FUSE,
// network and unknown file systems may report other numbers for one file (a mirror, a second
// spelling), so there only "the same" is believed.
bool keeps_identities(int fd) {
    struct statfs about {};
    if (::fstatfs(fd, &about) != 0) return false;
    switch (static_cast<long>(about.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case f2fs_magic:
        case overlayfs_magic:
        case zfs_magic:
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case PIPEFS_MAGIC:
        case sockfs_magic:
        case DEVPTS_SUPER_MAGIC:
        case anon_inode_magic:
            return true;
        default:
            return false;
    }
}

bool is_proc(int fd) {
    struct statfs about {};
    return ::fstatfs(fd, &about) == 0 && static_cast<long>(about.f_type) == PROC_SUPER_MAGIC;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_ino != 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::vector<std::string> split_names(const std::string& path) {
    std::vector<std::string> names;
    std::string::size_type start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        if (end > start) names.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// The part file's entry as found before anything is touched, and its folder's listing, read once.
struct stale_entry {
    int folder_fd = -1;
    std::string name;
    struct stat folder {};
    struct stat entry {};
    bool trusted = false;
    bool listing_read = false;
    std::optional<std::vector<std::string>> listing;
};

// The spelling the folder holds for `name`: itself where listed, else the one entry that differs
// only in letter case (how a case-insensitive folder reached it); nothing where that is not clear.
std::optional<std::string> held_spelling(stale_entry& stale, const std::string& name) {
    if (!stale.listing_read) {
        stale.listing_read = true;
        const int fd = ::openat(stale.folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (dir == nullptr && fd >= 0) ::close(fd);
        if (dir != nullptr) {
            stale.listing.emplace();
            // One thread reads this stream; readdir_r is deprecated for that very reason.
            // cppcheck-suppress readdirCalled
            while (const dirent* found = ::readdir(dir)) stale.listing->emplace_back(found->d_name);
            ::closedir(dir);
        }
    }
    if (!stale.listing) return std::nullopt;
    std::optional<std::string> held;
    for (const std::string& listed : *stale.listing) {
        if (listed == name) return listed;
        if (listed.size() == name.size() && ::strcasecmp(listed.c_str(), name.c_str()) == 0) {
            if (held) return std::nullopt;
            held = listed;
        }
    }
    return held;
}

struct walk_outcome {
    entry_match match = entry_match::other;
    bool descriptor = false;
};

// Resolves the input path one name at a time, as the kernel does, and asks at each step whether it
// stands on the part file's entry: then removing that entry takes the input's way with it.
walk_outcome walk_input(const std::string& input_text, stale_entry& stale, identity_trust trust) {
    walk_outcome outcome;
    std::vector<std::string> pending = split_names(input_text);
    std::reverse(pending.begin(), pending.end());
    int fd = ::open(!input_text.empty() && input_text[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const auto move_to = [&fd](int next) {
        ::close(fd);
        fd = next;
    };
    int links_followed = 0;
    while (fd >= 0 && !pending.empty() && outcome.match != entry_match::same) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name == ".") continue;
        struct stat folder {};
        struct stat entry {};
        if (::fstat(fd, &folder) != 0 || ::fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) break;
        walk_step step;
        step.same_folder = same_file(folder, stale.folder);
        step.trusted = trust == identity_trust::as_reported && stale.trusted && keeps_identities(fd);
        step.same_identity_only_name = same_file(entry, stale.entry) && stale.entry.st_nlink <= 1;
        if (step.same_folder && name != "..") {
            step.names_equal = name == stale.name;
            const auto held = held_spelling(stale, name);
            const auto held_stale = held_spelling(stale, stale.name);
            step.held_names_known = held && held_stale;
            step.held_names_equal = step.held_names_known && *held == *held_stale;
        }
        outcome.match = combine(outcome.match, match_step(step));
        if (S_ISLNK(entry.st_mode)) {
            if (++links_followed > 40) break;
            // /proc's links lead to open files and folders, not to names: the kernel follows them.
            if (is_proc(fd)) {
                const int next = ::openat(fd, name.c_str(), O_PATH | O_CLOEXEC);
                if (pending.empty()) {
                    outcome.descriptor = true;
                    if (next >= 0) ::close(next);
                    ::close(fd);
                    return outcome;
                }
                move_to(next);
                continue;
            }
            std::string link(PATH_MAX, '\0');
            const ssize_t size = ::readlinkat(fd, name.c_str(), link.data(), link.size());
            if (size <= 0 || static_cast<std::size_t>(size) >= link.size()) break;
            link.resize(static_cast<std::size_t>(size));
            std::vector<std::string> names = split_names(link);
            pending.insert(pending.end(), names.rbegin(), names.rend());
            if (link[0] == '/') move_to(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        } else if (!pending.empty()) {
            move_to(::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
    }
    // A walk cut short is no proof that the entry is not on the input's way.
    if (fd < 0 || (!pending.empty() && outcome.match != entry_match::same)) outcome.match = entry_match::unknown;
    if (fd >= 0) ::close(fd);
    return outcome;
}

bool means_gone(int error) { return error == ENOENT || error == ENOTDIR || error == ESTALE; }

// Whether the input still opens by its path, and what it then is. A cached lookup (FUSE keeps
// names and attributes for a while) can still find a name that is gone, so a regular file, or one
// whose kind cannot be read, is also opened, which the file system answers itself; without
// blocking, as the input may be anything.
input_after_move input_now(const std::string& input_text, struct stat& found) {
    const int path_fd = ::open(input_text.c_str(), O_PATH | O_CLOEXEC);
    if (path_fd < 0) return means_gone(errno) ? input_after_move::gone : input_after_move::unknown;
    const bool known = ::fstat(path_fd, &found) == 0;
    const int error = errno;
    ::close(path_fd);
    if (!known && means_gone(error)) return input_after_move::gone;
    if (known && !S_ISREG(found.st_mode)) return input_after_move::opens;
    const int fd = ::open(input_text.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        const bool read = ::fstat(fd, &found) == 0;
        ::close(fd);
        return read ? input_after_move::opens : input_after_move::unknown;
    }
    if (means_gone(errno)) return input_after_move::gone;
    // An input this process may not read still has a name; its copy will fail on its own.
    return known ? input_after_move::opens : input_after_move::unknown;
}

int rename_no_replace(int folder_fd, const char* from, const char* to) {
    return ::syscall(SYS_renameat2, folder_fd, from, folder_fd, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

bool no_such_promise(int error) { return error == EINVAL || error == ENOSYS; }

// Gives the entry its name back only where nothing took the name meanwhile: a file system that
// cannot rename without replacing gets a second name and loses the hidden one; one without links
// keeps the entry aside rather than risk another file.
int give_back(int folder_fd, const std::string& aside, const std::string& name) {
    int error = rename_no_replace(folder_fd, aside.c_str(), name.c_str());
    if (!no_such_promise(error)) return error;
    if (::linkat(folder_fd, aside.c_str(), folder_fd, name.c_str(), 0) != 0) return errno;
    return ::unlinkat(folder_fd, aside.c_str(), 0) == 0 ? 0 : errno;
}

// The hidden name keeps the entry's own where it fits, so that it stays recoverable by hand or by a
// later run should this one die with the entry aside.
std::string aside_name(int attempt, const std::string& name) {
    std::string aside = new_hidden_name(attempt, "-" + name + ".aside");
    return aside.size() <= NAME_MAX ? aside : new_hidden_name(attempt, ".aside");
}

// Moves the entry aside, opens the input by its path, and removes the entry or gives it back.
stale_result test_by_moving(stale_entry& stale, const std::string& input_text) {
    const std::string held = held_spelling(stale, stale.name).value_or(stale.name);
    // A run that dies while the entry is aside leaves it locked for as long as it lives: a later run
    // can tell a dead run's entry from a live one's.
    int lock_fd = -1;
    if (S_ISREG(stale.entry.st_mode)) {
        lock_fd =
            ::openat(stale.folder_fd, stale.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        struct stat locked {};
        if (lock_fd >= 0 && (::fstat(lock_fd, &locked) != 0 || !same_file(locked, stale.entry) ||
                             ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0)) {
            ::close(lock_fd);
            lock_fd = -1;
        }
    }
    std::string aside;
    int error = EEXIST;
    for (int attempt = 0; attempt < hidden_name_attempts && error == EEXIST; ++attempt) {
        aside = aside_name(attempt, stale.name);
        error = rename_no_replace(stale.folder_fd, stale.name.c_str(), aside.c_str());
        // Without that promise, a random hidden name that is free a moment before is as good.
        struct stat taken {};
        if (no_such_promise(error))
            error = ::fstatat(stale.folder_fd, aside.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0            ? EEXIST
                    : ::renameat(stale.folder_fd, stale.name.c_str(), stale.folder_fd, aside.c_str()) == 0 ? 0
                                                                                                           : errno;
    }
    struct stat input {};
    stale_result result = stale_result::failed;
    if (error == ENOENT) {
        // Gone already; but where the input is gone with it, another run holds this very entry aside.
        result =
            input_now(input_text, input) == input_after_move::gone ? stale_result::is_input : stale_result::removed;
    } else if (error == 0) {
        input_after_move now = input_now(input_text, input);
        // A descriptor link (/dev/stdin) still opens the moved entry's file when that is its only name.
        struct stat moved {};
        if (now == input_after_move::opens &&
            ::fstatat(stale.folder_fd, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(moved.st_mode) &&
            moved.st_nlink <= 1 && same_file(moved, input))
            now = input_after_move::opens_as_entry;
        switch (decide_aside(now)) {
            case aside_step::remove:
                if (::unlinkat(stale.folder_fd, aside.c_str(), 0) == 0) {
                    result = stale_result::removed;
                } else {
                    give_back(stale.folder_fd, aside, held);
                }
                break;
            case aside_step::give_back_as_input:
                if (give_back(stale.folder_fd, aside, held) == 0) result = stale_result::is_input;
                break;
            case aside_step::give_back_and_fail:
                give_back(stale.folder_fd, aside, held);
                break;
        }
    }
    if (lock_fd >= 0) ::close(lock_fd);
    return result;
}

stale_result decide_and_act(stale_entry& stale, const std::string& input_text, identity_trust trust) {
    if (::fstat(stale.folder_fd, &stale.folder) != 0) return stale_result::failed;
    if (::fstatat(stale.folder_fd, stale.name.c_str(), &stale.entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return stale_result::failed;
        // Gone already; but where the input is gone with it, another run holds this very entry aside.
        struct stat input {};
        return input_now(input_text, input) == input_after_move::gone ? stale_result::is_input : stale_result::removed;
    }
    stale.trusted =
        trust == identity_trust::as_reported && keeps_identities(stale.folder_fd) && stale.entry.st_ino != 0;
    stale_facts facts;
    const int input_fd = ::open(input_text.c_str(), O_PATH | O_CLOEXEC);
    struct stat input {};
    if (input_fd < 0 || ::fstat(input_fd, &input) != 0) {
        if (input_fd >= 0) ::close(input_fd);
        return stale_result::failed;
    }
    facts.trusted = stale.trusted && keeps_identities(input_fd) && input.st_ino != 0;
    ::close(input_fd);
    facts.same_identity = same_file(input, stale.entry);
    facts.links = static_cast<unsigned>(stale.entry.st_nlink);
    const walk_outcome walked = walk_input(input_text, stale, trust);
    facts.input_is_descriptor = walked.descriptor;
    facts.input_entry = walked.match;
    switch (decide_stale(facts)) {
        case stale_step::remove:
            return ::unlinkat(stale.folder_fd, stale.name.c_str(), 0) == 0 || errno == ENOENT ? stale_result::removed
                                                                                              : stale_result::failed;
        case stale_step::refuse_as_input:
            return stale_result::is_input;
        case stale_step::test_by_moving:
            break;
    }
    // No signal that can be held leaves the entry aside.
    return with_signals_held([&] { return test_by_moving(stale, input_text); });
}

}  // namespace

stale_outcome remove_stale(const folder_handle& folder, const fs::path& name, const fs::path& input_path,
                           identity_trust trust) {
    stale_entry stale;
    stale.name = name;
    stale.folder_fd = static_cast<int>(folder.native());
    return {decide_and_act(stale, input_path, trust), {}};
}

}  // namespace prtconv
