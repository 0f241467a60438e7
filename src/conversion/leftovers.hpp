// What runs that died without a chance to clean up (SIGKILL, TerminateProcess, a power cut) left in a folder.
#pragma once

#include "conversion/file_system.hpp"

namespace prtconv {

// What a platform observed of one entry with a hidden name.
struct leftover_facts {
    // read_hidden_name accepted its name: the tool made it (a user's look-alike carries no mark).
    bool marked = false;
    // A run holds such an entry while it lives (a regular file: a lock on Linux, a handle on Windows);
    // a symbolic link or a file that cannot be opened carries no hold.
    bool holdable = false;
    // Someone holds it now.
    bool held = false;
    // The process its name gives is known to be gone: no such process here, and the folder is on a
    // file system that only this machine reaches, so that no run elsewhere can be its maker.
    bool maker_gone = false;
};

enum class leftover_step { leave, remove, give_back };

// A dead run's staged file is removed, an entry it held aside gets its name back; a live run's, or
// one whose death cannot be proven, or anything the tool did not make, is left as it is. A hold
// alone proves nothing where it is not seen through every way into the folder (FUSE, an overlay's
// layers, another client), so the maker's absence is asked for too.
leftover_step decide_leftover(const leftover_facts& facts, bool staged);

// Gives back the entries that dead runs held aside in `folder` and removes their staged files, where a
// run could have left any; nothing fails. The output folder, through the job's one handle.
void sweep_leftovers(const folder_handle& folder);

}  // namespace prtconv
