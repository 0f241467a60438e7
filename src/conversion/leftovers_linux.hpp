// Linux leftovers: the lock that tells a live run's hidden file from a dead run's, the marker that announces them
// where nothing else would be looked at, and giving an entry its name back.
#pragma once

#include <string>
#include <system_error>

#include "conversion/unique_fd_linux.hpp"
#include "conversion/volumes_linux.hpp"

namespace prtconv {

// Locks a new file of this run (flock) so that no sweep takes it for a dead run's: an unnamed file before it gets
// a name (`name` null), a named one right after it was created as `name` in folder_fd. Returns fd, or -1 with errno
// EEXIST and fd closed where a sweep had already taken that named file, so that another name is tried.
int hold_as_live(int fd, int folder_fd, const char* name);

// Opens the entry `name` to hold its lock: read access, else write access (a write-only file), never following a
// link or blocking on what is not a plain file.
unique_fd open_to_lock(int folder_fd, const char* name);

// Before a run gives a hidden name in a folder whose sweep lists nothing unless told (local kernel file systems),
// it announces it: it holds the folder's marker shared until the name is settled, so that the marker outlives a
// run that dies and tells the next sweep to look. A run that was the marker's only announcer removes it when done,
// without listing anything; otherwise the run ends with a sweep of its own. Elsewhere it does nothing.
class announcement {
public:
    announcement(int folder_fd, const volume_promises& promises);
    announcement(const announcement&) = delete;
    announcement& operator=(const announcement&) = delete;
    ~announcement();

    // Whether a hidden name may be given here now: announced, or no announcement needed.
    explicit operator bool() const { return marker_ || !needed_; }

private:
    int folder_fd_ = -1;
    bool needed_ = false;
    bool created_ = false;
    unique_fd marker_;
};

// Renames `from` to `to` in one folder unless `to` is taken (renameat2 with RENAME_NOREPLACE); a file system that
// knows no such rename answers invalid_argument or function_not_supported.
std::error_code rename_without_replacing(int folder_fd, const std::string& from, const std::string& to);

// Whether an error says the file system knows no rename that does not replace.
bool knows_no_such_rename(const std::error_code& error);

// Gives the hidden entry `hidden` its name `name` back, never over a file that has the name now: a rename that
// does not replace, or where the file system knows none, a second name made and the hidden one removed.
std::error_code give_name_back(int folder_fd, const std::string& hidden, const std::string& name);

// The sweep of one open folder (the output folder through the job's handle, or errmsg.log's folder).
void sweep_folder(int folder_fd);

}  // namespace prtconv
