// The stale part file's decision over observations, on every platform, without any file system: one row per branch.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "conversion/stale_entry.hpp"

namespace prtconv {
namespace {

// Short names, so each row reads as its flags followed by the expected match.
constexpr auto same = entry_match::same;
constexpr auto other = entry_match::other;
constexpr auto unknown = entry_match::unknown;

// A walk step with the named flags set and every other flag clear.
walk_step step_with(std::initializer_list<bool walk_step::*> flags) {
    // Each pointer to a bool member picks one flag of walk_step to set; the default-constructed
    // step has every flag false.
    walk_step step;
    for (const auto flag : flags) step.*flag = true;
    return step;
}

// Traces through match_step: same_identity_only_name is checked first, so it wins even with
// other_folder set. With neither folder flag the step is unknown. In the same folder, held names
// that are known but unequal give other. same_folder with other_folder but no names known falls
// through to unknown.
TEST(stale_entry, one_step_of_the_inputs_way) {
    using s = walk_step;
    const struct {
        const char* what;
        walk_step step;
        entry_match expected;
    } cases[] = {
        {"the entry's very file, its only name", step_with({&s::same_identity_only_name}), same},
        {"the entry's very file, even in a folder proven another", step_with({&s::same_identity_only_name, &s::other_folder}), same},
        {"a folder proven another", step_with({&s::other_folder}), other},
        {"another folder that may be a mirror", step_with({}), unknown},
        {"the entry's name in its folder", step_with({&s::same_folder, &s::names_equal}), same},
        {"another spelling the listing holds as the entry",
         step_with({&s::same_folder, &s::held_names_known, &s::held_names_equal}), same},
        {"two entries the listing holds apart", step_with({&s::same_folder, &s::held_names_known}), other},
        {"another spelling in a folder that cannot be listed", step_with({&s::same_folder, &s::other_folder}), unknown},
    };
    // combine: same wins from either side, unknown beats other in either order, and other needs
    // both.
    for (const auto& c : cases) EXPECT_EQ(match_step(c.step), c.expected) << c.what;
    EXPECT_EQ(combine(other, other), other);
    EXPECT_EQ(combine(unknown, same), same);
    EXPECT_EQ(combine(same, unknown), same);
    EXPECT_EQ(combine(other, unknown), unknown);
    EXPECT_EQ(combine(unknown, other), unknown);
    EXPECT_EQ(combine(other, same), same);
}

// The facts of a stale entry: the named flags set on top of a base where nothing is known to be shared.
struct facts_row {
    std::initializer_list<bool stale_facts::*> flags;
    // The base row has one name, a way not yet known, a give-back that works and one device; rows
    // override these by position.
    unsigned links = 1;
    entry_match way = unknown;
    bool can_give_back = true;
    bool same_device = true;

    // Sets the listed flags, then copies the four positional fields over the defaults of a fresh
    // stale_facts.
    [[nodiscard]] stale_facts facts() const {
        stale_facts f;
        for (const auto flag : flags) f.*flag = true;
        f.links = links;
        f.input_entry = way;
        f.can_give_back = can_give_back;
        f.same_device = same_device;
        return f;
    }
};

TEST(stale_entry, what_is_done_before_anything_is_touched) {
    using f = stale_facts;
    constexpr auto remove = stale_step::remove;
    constexpr auto refuse = stale_step::refuse_as_input;
    constexpr auto move = stale_step::test_by_moving;
    constexpr auto leave = stale_step::leave_untouched;
    // Named false values, so a row's positional can_give_back and same_device read as words.
    constexpr bool no_give_back = false;
    constexpr bool two_devices = false;
    // Sample traces: a hard link where identities may lie has same_identity, two links and way
    // other, so it is removed. With way unknown and no kept identities it falls to unclear, which
    // is a move, or leave without give-back.
    const struct {
        const char* what;
        facts_row row;
        stale_step expected;
    } cases[] = {
        // The input's way passes through the entry.
        {"the input's own entry", {{&f::both_keep_identities, &f::same_identity}, 1, same}, refuse},
        {"the input's own entry where identities may lie", {{}, 1, same}, refuse},
        {"the input's own entry, a descriptor too", {{&f::input_is_descriptor}, 1, same}, refuse},
        // One identity: the input's file.
        {"the input's file, its only name, reached by a link", {{&f::both_keep_identities, &f::same_identity}, 1, other}, refuse},
        {"the input's file, name count unknown", {{&f::same_identity}, 0, unknown}, refuse},
        {"a hard link of the input", {{&f::both_keep_identities, &f::same_identity}, 2, other}, remove},
        {"a hard link of the input where identities may lie", {{&f::same_identity}, 2, other}, remove},
        {"a descriptor's file with another name", {{&f::both_keep_identities, &f::same_identity, &f::input_is_descriptor}, 2, other}, remove},
        {"a descriptor's file, two names, way unclear", {{&f::same_identity, &f::input_is_descriptor}, 2, unknown}, remove},
        {"a descriptor's file, its only name", {{&f::both_keep_identities, &f::same_identity, &f::input_is_descriptor}, 1, other}, refuse},
        {"the input's file, two names, way unclear, identities held", {{&f::both_keep_identities, &f::same_identity}, 2, unknown}, refuse},
        {"the input's file, two names, way unclear, may lie", {{&f::same_identity}, 2, unknown}, move},
        {"the input's file, two names, way unclear, may lie, no give-back", {{&f::same_identity}, 2, unknown, no_give_back}, leave},
        // Two identities on one device.
        {"another job's file, identities held", {{&f::both_keep_identities}, 1, other}, remove},
        {"another job's file, way unclear, identities held", {{&f::both_keep_identities}, 1, unknown}, remove},
        {"trusted, another file, descriptor input", {{&f::both_keep_identities, &f::input_is_descriptor}, 1, other}, remove},
        {"a descriptor where identities may lie", {{&f::input_is_descriptor}, 1, other}, refuse},
        {"another entry of the input's folder where identities may lie", {{}, 1, other}, remove},
        {"a mirror may hold the input", {{}, 1, unknown}, move},
        {"a mirror may hold the input, and no give-back", {{}, 1, unknown, no_give_back}, leave},
        // Two devices.
        {"two devices, neither shows another's files", {{&f::both_keep_identities}, 1, unknown, true, two_devices}, remove},
        {"two devices, an overlay over the other", {{&f::both_keep_identities, &f::either_shows_others}, 1, unknown, true, two_devices}, move},
        {"two devices, an overlay showing another file", {{&f::both_keep_identities, &f::either_shows_others, &f::told_apart_by_looks}, 1, unknown, true, two_devices}, remove},
        {"one device, looks apart, identities may lie", {{&f::told_apart_by_looks}, 1, unknown}, move},
        {"two devices, an overlay, the way proven another", {{&f::both_keep_identities, &f::either_shows_others}, 1, other, true, two_devices}, remove},
        {"two devices, an overlay, a descriptor input", {{&f::both_keep_identities, &f::either_shows_others, &f::input_is_descriptor}, 1, other, true, two_devices}, refuse},
        {"two devices that may lie", {{}, 1, unknown, true, two_devices}, move},
        {"two devices, one without links or a safe rename", {{}, 1, unknown, no_give_back, two_devices}, leave},
    };
    // 'one device, looks apart' still moves: on one device only both_keep_identities counts, and
    // told_apart_by_looks is never read. Two devices with an overlay and equal looks are not
    // proven different, so an unknown way moves, a proven other way removes, and a descriptor
    // input is refused first.
    for (const auto& c : cases) EXPECT_EQ(decide_stale(c.row.facts()), c.expected) << c.what;
}

// Only a plain 'opens' lets the entry that was set aside be removed. An input that opens as the
// entry and one that is gone both get the name back and report it as the input; unknown gives back
// and fails.
TEST(stale_entry, what_is_done_once_the_entry_is_aside) {
    EXPECT_EQ(decide_aside(input_after_move::opens), aside_step::remove);
    EXPECT_EQ(decide_aside(input_after_move::opens_as_entry), aside_step::give_back_as_input);
    EXPECT_EQ(decide_aside(input_after_move::gone), aside_step::give_back_as_input);
    EXPECT_EQ(decide_aside(input_after_move::unknown), aside_step::give_back_and_fail);
}

// Traced through fold_code_point per the shown comments: Ā U+0100 is even in the even-odd stretch,
// so it ors to U+0101. Ĺ U+0139 is odd in the odd-even stretch and gains one, Ÿ U+0178 maps to
// U+00FF, and İ U+0130 is returned as is.
TEST(stale_entry, names_fold_as_case_insensitive_file_systems_fold_them) {
    const struct {
        // Ё U+0401 lies in 0x400 to 0x40F and adds 0x50 to reach U+0451, while Ж takes the 0x410
        // block's +0x20. Ά U+0386 has its own mapping to U+03AC.
        const char* name;
        const char* folded;
    } cases[] = {
        {"Part.PRT", "part.prt"},
        {"\xC3\x89.PRT", "\xC3\xA9.prt"},                          // É
        {"\xC3\x97", "\xC3\x97"},                                  // × has no case
        {"\xC3\x9F", "\xC3\x9F"},                                  // ß stays: no simple upper case
        {"\xC4\x80\xC4\xB9\xC5\xB8", "\xC4\x81\xC4\xBA\xC3\xBF"},  // Ā Ĺ Ÿ
        {"\xC4\xB0", "\xC4\xB0"},                                  // İ folds apart from i
        {"\xCE\x91\xCE\xA9\xCE\x86", "\xCE\xB1\xCF\x89\xCE\xAC"},  // Α Ω Ά
        {"\xD0\x96\xD0\x81", "\xD0\xB6\xD1\x91"},                  // Ж Ё
        {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                          // full-width A
        {"\xE9\x92\xA2.prt", "\xE9\x92\xA2.prt"},                  // 钢: no case
        {"\xB8\xD6\xC1.PRT", "\xB8\xD6\xC1.prt"},                  // GBK bytes are not UTF-8: kept
        {"\xC1\x81", "\xC1\x81"},                                  // an overlong 'A' is no letter
        {"\xC3", "\xC3"},                                          // cut short
    };
    // The overlong 'A' decodes to 0x41, below 0x80, so both bytes are copied as they are. A lone
    // lead byte needs two bytes but the name ends. In the non-UTF-8 row, each byte that fails its
    // lead or continuation test is copied, and the ASCII .PRT after it still folds.
    for (const auto& c : cases) EXPECT_EQ(fold_name(c.name), c.folded) << c.name;
}

}  // namespace
}  // namespace prtconv
