// How a stale part file is removed: decided from what the file systems can vouch for, the same on every platform.
#pragma once

#include <string>
#include <string_view>

namespace prtconv {

// Whether a run may believe the file systems that say they keep identities: always in the shipped
// tool; `never` makes every file system one whose identities may lie, for tests of that way.
enum class identity_trust { as_reported, never };

// Whether an input path, resolved one name at a time, ever stands on the stale part file's entry:
// then removing that entry takes the input's name (or a folder or link on its way) with it.
enum class entry_match { same, other, unknown };

// One step of that walk, seen from the part file's folder: `same_folder` where the step's folder is
// that folder (by identity, or where identities may lie, by the one spelled path a folder has in a
// file system mounted once), `other_folder` where it is proven another, `names_equal` where the names
// are equal byte for byte, `held_names_known` and `held_names_equal` for the spellings the folder's
// listing holds for both (a case-insensitive folder reaches one entry by several spellings, folded as
// the file system folds them), and `same_identity_only_name` where the step's entry is the part file's
// very file and that file has no other name.
struct walk_step {
    bool same_folder = false;
    bool other_folder = false;
    bool names_equal = false;
    bool held_names_known = false;
    bool held_names_equal = false;
    bool same_identity_only_name = false;
};

entry_match match_step(const walk_step& step);

// A UTF-8 name in the form case-insensitive file systems compare (exFAT's and FAT's up-case tables,
// NTFS's): letters of the Latin, Greek, Cyrillic and full-width Latin blocks folded to lower case;
// bytes that are not UTF-8 stay as they are.
std::string fold_name(std::string_view name);

// Folds the steps of one walk: one `same` decides; otherwise any `unknown` leaves it open.
entry_match combine(entry_match so_far, entry_match step);

// What is known before anything is touched.
struct stale_facts {
    // Both file systems (the part file's and the input's) give every file one identity for its life
    // and no other file the same, and both identities are known.
    bool both_keep_identities = false;
    // The input's file and the entry are on one device (one volume on Windows).
    bool same_device = true;
    // Either file system may show a file of another one (an overlay, a FUSE mirror, a network view): a
    // second device then proves nothing.
    bool either_shows_others = false;
    // Each side that may show another's files is a kernel overlay, which shows its files' own kind, size and times
    // as they are, and the input's file and the entry differ in them: two files after all.
    bool told_apart_by_looks = false;
    // The input's file and the part file's entry have one known identity (believed on any file system:
    // only "different" needs the promises above).
    bool same_identity = false;
    // The names the part file's entry has (0 when unknown).
    unsigned links = 0;
    // The input reaches its file through an open descriptor (/dev/stdin, /proc/self/fd/N), not a name.
    bool input_is_descriptor = false;
    entry_match input_entry = entry_match::unknown;
    // The entry's folder can give a name back without replacing what took it meanwhile (a rename that
    // never replaces, or a second name and then the first removed): only then may the entry be moved.
    bool can_give_back = true;
};

enum class stale_step {
    remove,           // one unlink or delete, nothing renamed
    refuse_as_input,  // the entry holds the input's data or name: nothing removed
    test_by_moving,   // the names alone cannot tell: move the entry aside and see whether the input still opens
    leave_untouched,  // nothing can tell, and a move could not be undone: nothing removed, the run fails
};

stale_step decide_stale(const stale_facts& facts);

// What the input is once the entry has been moved aside.
enum class input_after_move {
    opens,           // still opens, as another file
    opens_as_entry,  // still opens, but as the moved entry's file (a descriptor to its only name, or a view that
                     // still shows the moved file: its size, times and kind are the moved entry's)
    gone,            // no longer opens: the entry was the input
    unknown,         // cannot tell
};

enum class aside_step { remove, give_back_as_input, give_back_and_fail };

aside_step decide_aside(input_after_move input);

}  // namespace prtconv
