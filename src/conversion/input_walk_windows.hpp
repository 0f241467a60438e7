// Windows-internal: the walk of an input's path, name by name as Windows walks it, against the stale part file's entry.
#pragma once

#include <optional>
#include <string>

#include "conversion/identities_windows.hpp"
#include "conversion/stale_entry.hpp"

namespace prtconv {

// The part file's entry as each step of a walk is compared with it.
struct entry_seen {
    std::wstring name;
    // The folder's own spelling of the entry (letter case, the long name); empty where it cannot be listed.
    std::wstring held;
    std::optional<file_identity> folder_id;
    std::optional<file_identity> entry_id;
};

// Whether a verbatim path, walked from its last name up to its root with the symbolic links and
// junctions on its way followed by their own text (up to 63), ever stands on the entry; another
// folder counts as elsewhere only where `trusted` (its identities believed).
entry_match walk_to(const entry_seen& entry, const std::wstring& path, bool trusted);

}  // namespace prtconv
