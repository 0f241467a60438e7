// An open Linux folder's entries: listed through a descriptor of its own, and flushed.
#include "conversion/folder_entries_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "conversion/unique_fd_linux.hpp"

namespace prtconv {

std::optional<std::vector<std::string>> list_folder(int folder_fd) {
    unique_fd fd(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = fd ? ::fdopendir(fd.get()) : nullptr;
    if (dir == nullptr) return std::nullopt;
    fd.release();
    std::vector<std::string> names;
    // One thread reads this stream; readdir_r is deprecated for that very reason.
    // cppcheck-suppress readdirCalled
    while (const dirent* found = ::readdir(dir)) names.emplace_back(found->d_name);
    ::closedir(dir);
    return names;
}

bool flush_folder(int folder_fd) {
    const unique_fd readable(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return readable && ::fsync(readable.get()) == 0;
}

}  // namespace prtconv
