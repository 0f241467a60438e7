// The input's path resolved one name at a time on Linux, each step asked whether it stands on the stale part file.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "conversion/stale_entry.hpp"
#include "conversion/volumes_linux.hpp"

namespace prtconv {

// The part file's folder and entry as found before anything is touched, with what the walk learns of them.
struct stale_entry {
    int folder_fd = -1;
    std::string name;
    struct stat folder {};
    struct stat entry {};
    volume_promises promises;
    // The folder's path within its mount, each name spelled as its parent's listing holds it; empty where the
    // way there could not be spelled.
    std::optional<std::string> spelled;
    bool listing_read = false;
    std::optional<std::vector<std::string>> listing;
};

// The spelling the part file's folder holds for `name`: itself where listed, else the one entry equal to it
// once folded (how a case-insensitive folder reached it); nothing where that is not clear.
std::optional<std::string> held_spelling(stale_entry& stale, const std::string& name);

struct walk_outcome {
    entry_match match = entry_match::other;
    bool descriptor = false;  // the path ends in a /proc link to an open file, not a name
};

// Resolves `input_text` as the kernel does and asks at each step whether it stands on the part file's entry:
// then removing that entry takes the input's way with it. `promised` false believes no file system's promises.
walk_outcome walk_input(const std::string& input_text, stale_entry& stale, bool promised);

// The path of the folder `folder_text` names within its mount, spelled by the listings on the way.
std::optional<std::string> spelled_folder(const std::string& folder_text);

}  // namespace prtconv
