// The decisions on a stale part file, as pure functions of what each platform observed.
#include "conversion/stale_entry.hpp"

namespace prtconv {

entry_match match_step(const walk_step& step) {
    if (step.same_identity_only_name) return entry_match::same;
    if (!step.same_folder) return step.trusted ? entry_match::other : entry_match::unknown;
    if (step.names_equal) return entry_match::same;
    // Two spellings the listing holds as one entry are one entry, and two it holds apart are two.
    if (step.held_names_known) return step.held_names_equal ? entry_match::same : entry_match::other;
    return entry_match::unknown;
}

entry_match combine(entry_match so_far, entry_match step) {
    if (so_far == entry_match::same || step == entry_match::same) return entry_match::same;
    if (so_far == entry_match::unknown || step == entry_match::unknown) return entry_match::unknown;
    return entry_match::other;
}

stale_step decide_stale(const stale_facts& facts) {
    if (facts.input_entry == entry_match::same) return stale_step::refuse_as_input;
    if (facts.same_identity) {
        // The entry is the input's file's only name (or the count is unknown): removing it removes the input.
        if (facts.links <= 1) return stale_step::refuse_as_input;
        // Another name of the input's file, which the input does not need: removed, as a hard link is.
        if (facts.input_is_descriptor || facts.input_entry == entry_match::other) return stale_step::remove;
        return facts.trusted ? stale_step::refuse_as_input : stale_step::test_by_moving;
    }
    if (facts.trusted) return stale_step::remove;
    // A descriptor's file cannot be told from the entry's by names, and removing could take its only name.
    if (facts.input_is_descriptor) return stale_step::refuse_as_input;
    if (facts.input_entry == entry_match::other) return stale_step::remove;
    return stale_step::test_by_moving;
}

aside_step decide_aside(input_after_move input) {
    switch (input) {
        case input_after_move::opens:
            return aside_step::remove;
        case input_after_move::opens_as_entry:
        case input_after_move::gone:
            return aside_step::give_back_as_input;
        case input_after_move::unknown:
            break;
    }
    return aside_step::give_back_and_fail;
}

}  // namespace prtconv
