// A hidden name in an open folder that every catchable terminating signal puts right before the process dies.
#pragma once

namespace prtconv {

// Picks a new hidden name ".prtconv-<pid>-<random><suffix>" in folder_fd and arms the handlers for
// it: on a terminating signal the name is removed, or, where `restore_to` is given, renamed back to
// that name (never over a file that took it meanwhile). Returns the name, valid until the next call.
const char* arm_hidden_name(int folder_fd, int attempt, const char* suffix, const char* restore_to = nullptr);

// The name is settled (renamed, removed or kept on purpose): the handlers are put back.
void disarm_hidden_name();

// Renames `from` to `to` in one folder unless `to` exists; where the file system cannot promise
// that, a plain rename. Returns 0 or the error number.
int rename_no_replace(int folder_fd, const char* from, int to_folder_fd, const char* to);

}  // namespace prtconv
