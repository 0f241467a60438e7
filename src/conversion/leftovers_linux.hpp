// The lock that tells a live run's hidden file from a dead run's leftover on Linux.
#pragma once

namespace prtconv {

// Locks a new file of this run (flock) so that no sweep takes it for a dead run's: an unnamed file before it gets
// a name (`name` null), a named one right after it was created as `name` in folder_fd. Returns fd, or -1 with errno
// EEXIST and fd closed where a sweep had already taken that named file, so that another name is tried.
int hold_as_live(int fd, int folder_fd, const char* name);

}  // namespace prtconv
