// An open Linux folder's entries: listed, put on stable storage, and two of them compared.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace prtconv {

// Every name the folder `folder_fd` holds ("." and ".." included), or nothing where it cannot be listed (a folder
// that may be searched and written but not read).
std::optional<std::vector<std::string>> list_folder(int folder_fd);

// Puts the folder's entries on stable storage; its own descriptor may be one that cannot be flushed (O_PATH).
bool flush_folder(int folder_fd);

// Whether two observations are of one file: one device and one inode number, and a number the file system gave.
inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_ino != 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace prtconv
