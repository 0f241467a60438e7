// The decisions on a stale part file, as pure functions of what each platform observed.
#include "conversion/stale_entry.hpp"

#include <cstddef>

namespace prtconv {

entry_match match_step(const walk_step& step) {
    if (step.same_identity_only_name) return entry_match::same;
    if (!step.same_folder) return step.other_folder ? entry_match::other : entry_match::unknown;
    if (step.names_equal) return entry_match::same;
    // Two spellings the listing holds as one entry are one entry, and two it holds apart are two.
    if (step.held_names_known) return step.held_names_equal ? entry_match::same : entry_match::other;
    return entry_match::unknown;
}

namespace {

// The lower-case partner of a code point in the blocks fold_name covers, or the code point itself.
char32_t fold_code_point(char32_t c) {
    const auto in = [c](char32_t first, char32_t last) { return c >= first && c <= last; };
    if (in(U'A', U'Z') || (in(0xC0, 0xDE) && c != 0xD7)) return c + 0x20;
    // Latin Extended-A pairs upper and lower case as even and odd, but for a stretch paired odd and even.
    if (c == 0x130 || c == 0x131) return c;  // dotted and dotless i fold apart from i
    if (in(0x100, 0x137) || in(0x14A, 0x177)) return c | 1U;
    if (in(0x139, 0x148) || in(0x179, 0x17E)) return (c & 1U) != 0 ? c + 1 : c;
    if (c == 0x178) return 0xFF;
    if (in(0x391, 0x3A9) && c != 0x3A2) return c + 0x20;
    if (c == 0x386) return 0x3AC;
    if (in(0x388, 0x38A)) return c + 0x25;
    if (c == 0x38C) return 0x3CC;
    if (in(0x38E, 0x38F)) return c + 0x3F;
    if (in(0x410, 0x42F)) return c + 0x20;
    if (in(0x400, 0x40F)) return c + 0x50;
    if (in(0x460, 0x481) || in(0x48A, 0x4BF) || in(0x4D0, 0x52F)) return c | 1U;
    if (in(0xFF21, 0xFF3A)) return c + 0x20;
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6U));
        out += static_cast<char>(0x80 | (c & 0x3FU));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12U));
        out += static_cast<char>(0x80 | ((c >> 6U) & 0x3FU));
        out += static_cast<char>(0x80 | (c & 0x3FU));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18U));
        out += static_cast<char>(0x80 | ((c >> 12U) & 0x3FU));
        out += static_cast<char>(0x80 | ((c >> 6U) & 0x3FU));
        out += static_cast<char>(0x80 | (c & 0x3FU));
    }
}

}  // namespace

std::string fold_name(std::string_view name) {
    std::string folded;
    folded.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5U) == 0x6 ? 2 : (lead >> 4U) == 0xE ? 3 : (lead >> 3U) == 0x1E ? 4 : 0;
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1FU : length == 3 ? lead & 0x0FU : lead & 0x07U;
        bool valid = length != 0 && i + length <= name.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(name[i + k]);
            valid = (next >> 6U) == 0x2;
            c = (c << 6U) | (next & 0x3FU);
        }
        // Overlong forms are not UTF-8 either, and are kept as bytes so that they never fold into a letter.
        valid = valid && !(length == 2 && c < 0x80) && !(length == 3 && c < 0x800) && !(length == 4 && c < 0x10000);
        if (!valid) {
            folded += name[i++];
            continue;
        }
        append_utf8(folded, fold_code_point(c));
        i += length;
    }
    return folded;
}

entry_match combine(entry_match so_far, entry_match step) {
    if (so_far == entry_match::same || step == entry_match::same) return entry_match::same;
    if (so_far == entry_match::unknown || step == entry_match::unknown) return entry_match::unknown;
    return entry_match::other;
}

stale_step decide_stale(const stale_facts& facts) {
    if (facts.input_entry == entry_match::same) return stale_step::refuse_as_input;
    const stale_step unclear = facts.can_give_back ? stale_step::test_by_moving : stale_step::leave_untouched;
    if (facts.same_identity) {
        // The entry is the input's file's only name (or the count is unknown): removing it removes the input.
        if (facts.links <= 1) return stale_step::refuse_as_input;
        // Another name of the input's file, which the input does not need: removed, as a hard link is.
        if (facts.input_is_descriptor || facts.input_entry == entry_match::other) return stale_step::remove;
        return facts.both_keep_identities ? stale_step::refuse_as_input : unclear;
    }
    // Two identities are two files on one device whose file system keeps them, or on two devices where
    // neither shows the other's files, or where what shows them shows two files.
    const bool different = facts.same_device ? facts.both_keep_identities
                                             : facts.both_keep_identities &&
                                                   (!facts.either_shows_others || facts.told_apart_by_looks);
    if (different) return stale_step::remove;
    // A descriptor's file cannot be told from the entry's by names, and removing could take its only name.
    if (facts.input_is_descriptor) return stale_step::refuse_as_input;
    if (facts.input_entry == entry_match::other) return stale_step::remove;
    return unclear;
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
