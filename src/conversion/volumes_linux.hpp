// What each Linux file system promises, so that every mechanism runs only where its promise holds.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace prtconv {

struct volume_promises {
    // One device and inode number per file for as long as it lives, and no other file the same: local kernel
    // file systems and the kernel's own objects (pipes, sockets, /proc, /dev). FUSE may give one file a number
    // per spelling, a network file system may reuse one.
    bool keeps_identities = false;
    // It may show a file of another file system under its own device number: an overlay shows its layers', a
    // FUSE mirror (bindfs) or a network mount any; FUSE over a block device shows only that device's.
    bool shows_others = true;
    // What it shows of another file system's file is that file's own kind, size and times, read afresh (an
    // overlay), so two files that differ in them are two files.
    bool shows_own_looks = false;
    // No other machine reaches it, so that a process id in a hidden name names a process here or none.
    bool only_this_machine = false;
    // renameat2(RENAME_NOREPLACE) is honoured, so an entry moved aside can always be given its name back;
    // elsewhere that is tried on a probe file first.
    bool renames_without_replacing = false;
    // Staging leaves no name (O_TMPFILE) and entries are moved aside only in rare windows that a marker file
    // announces: a sweep there lists nothing unless the marker is present.
    bool announces_leftovers = false;
};

// The promises of a file system, from statfs's type and, for FUSE, the mount's type and source.
volume_promises promises_of(long type, std::string_view mount_type, std::string_view source);

// The promises of the file system `fd` is on; `mounts` is set to the number of mounts of its device in this
// process's namespace where it was read (FUSE only), else left alone.
volume_promises promises_of_fd(int fd, int* mounts = nullptr);

// How many mounts of this namespace show device `dev` (bind mounts of one file system count apart).
int mounts_of_device(dev_t dev);

}  // namespace prtconv
