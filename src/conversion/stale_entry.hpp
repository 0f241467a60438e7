// How a stale part file is removed: decided from what the file systems can vouch for, the same on every platform.
#pragma once

namespace prtconv {

// Whether a run may believe the file systems that say they keep identities: always in the shipped
// tool; `never` makes every file system one whose identities may lie, for tests of that way.
enum class identity_trust { as_reported, never };

// Whether an input path, resolved one name at a time, ever stands on the stale part file's entry:
// then removing that entry takes the input's name (or a folder or link on its way) with it.
enum class entry_match { same, other, unknown };

// One step of that walk, seen from the part file's folder: `same_folder` where the step's folder has
// that folder's identity, `names_equal` where the names are equal byte for byte, `held_names_known`
// and `held_names_equal` for the spellings the folder's listing holds for both (a case-insensitive
// folder reaches one entry by several spellings), `same_identity_only_name` where the step's entry is
// the part file's very file and that file has no other name, and `trusted` where both folders' file
// systems keep identities, so that another folder is truly another.
struct walk_step {
    bool same_folder = false;
    bool names_equal = false;
    bool held_names_known = false;
    bool held_names_equal = false;
    bool same_identity_only_name = false;
    bool trusted = false;
};

entry_match match_step(const walk_step& step);

// Folds the steps of one walk: one `same` decides; otherwise any `unknown` leaves it open.
entry_match combine(entry_match so_far, entry_match step);

// What is known before anything is touched.
struct stale_facts {
    // Both file systems (the part file's and the input's) keep identities and both identities are known.
    bool trusted = false;
    // The input's file and the part file's entry have one known identity (believed on any file system:
    // only "different" needs trust).
    bool same_identity = false;
    // The names the part file's entry has (0 when unknown).
    unsigned links = 0;
    // The input reaches its file through an open descriptor (/dev/stdin, /proc/self/fd/N), not a name.
    bool input_is_descriptor = false;
    entry_match input_entry = entry_match::unknown;
};

enum class stale_step {
    remove,           // one unlink or delete, nothing renamed
    refuse_as_input,  // the entry holds the input's data or name: nothing removed
    test_by_moving,   // the names alone cannot tell: move the entry aside and see whether the input still opens
};

stale_step decide_stale(const stale_facts& facts);

// What the input is once the entry has been moved aside.
enum class input_after_move {
    opens,           // still opens, as another file
    opens_as_entry,  // still opens, but only through a descriptor to the moved entry's file, its only name
    gone,            // no longer opens: the entry was the input
    unknown,         // cannot tell
};

enum class aside_step { remove, give_back_as_input, give_back_and_fail };

aside_step decide_aside(input_after_move input);

}  // namespace prtconv
