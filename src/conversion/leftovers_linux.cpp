// Linux sweep of dead runs' hidden files: a leftover is one whose flock nobody holds.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/hidden_name.hpp"
#include "conversion/leftovers.hpp"
#include "conversion/leftovers_linux.hpp"

namespace prtconv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view temporary_suffix = ".tmp";
constexpr std::string_view aside_suffix = ".aside";

struct leftover {
    bool temporary = false;
    std::string original;  // for an entry held aside: the name to give back
};

// What a folder entry is by its name alone; anything else, the older aside form without a name included, is
// not a leftover.
bool parse_hidden_name(std::string_view name, leftover& found) {
    const std::size_t tag = hidden_name_tag_length(name);
    if (tag == 0) return false;
    const std::string_view tail = name.substr(tag);
    if (tail == temporary_suffix) {
        found = {true, {}};
        return true;
    }
    if (tail.size() <= 1 + aside_suffix.size() || tail[0] != '-' ||
        tail.substr(tail.size() - aside_suffix.size()) != aside_suffix)
        return false;
    const std::string_view original = tail.substr(1, tail.size() - 1 - aside_suffix.size());
    if (original == "." || original == "..") return false;
    found = {false, std::string(original)};
    return true;
}

// A descriptor of the regular file `name` with its lock taken, or -1 where it is something else, cannot be opened,
// or its lock is held (a live run's) or cannot be had at all (then nobody can tell it is a leftover).
int lock_if_abandoned(int folder_fd, const char* name) {
    struct stat named {};
    // Never opens what is not a plain file: a device could act on being opened.
    if (::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return -1;
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::openat(folder_fd, name, O_RDONLY | flags);
    if (fd < 0 && errno == EACCES) fd = ::openat(folder_fd, name, O_WRONLY | flags);
    if (fd < 0) return -1;
    struct stat opened {};
    // Once locked, the name must still be this file's: a sweep or its run may have moved it meanwhile.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The entry's own name again, never over a file that has it now: a rename that does not replace, or where the file
// system knows none, a second name made and the hidden one removed.
void give_back(int folder_fd, const char* hidden, const std::string& original) {
    if (::renameat2(folder_fd, hidden, folder_fd, original.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS) return;
    if (::linkat(folder_fd, hidden, folder_fd, original.c_str(), 0) == 0) ::unlinkat(folder_fd, hidden, 0);
}

void sweep_folder(const fs::path& folder) {
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be listed keeps what it holds.
    if (folder_fd < 0) return;
    // Listed first and handled after, so that an entry renamed back is not met again.
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename();
        if (hidden_name_tag_length(name) != 0) names.push_back(std::move(name));
    }
    for (const std::string& name : names) {
        leftover found;
        if (!parse_hidden_name(name, found)) continue;
        const int fd = lock_if_abandoned(folder_fd, name.c_str());
        if (fd < 0) continue;
        // The lock is kept until the entry is settled, so that no other sweep handles it at the same time.
        if (found.temporary)
            ::unlinkat(folder_fd, name.c_str(), 0);
        else
            give_back(folder_fd, name.c_str(), found.original);
        ::close(fd);
    }
    ::close(folder_fd);
}

}  // namespace

int hold_as_live(int fd, int folder_fd, const char* name) {
    if (fd < 0) return fd;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Where the file system has no such locks, no sweep can take the file either.
        if (errno != EWOULDBLOCK || name == nullptr) return fd;
    } else {
        struct stat named {};
        // A sweep that had the lock first and let it go has removed the name.
        if (name == nullptr || ::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            return fd;
    }
    ::close(fd);
    errno = EEXIST;
    return -1;
}

void sweep_leftovers(const folder_handle& folder) { sweep_folder(folder.path()); }

}  // namespace prtconv
