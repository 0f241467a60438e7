// The stale part file's decision over observations, on every platform, without any file system.
#include <gtest/gtest.h>

#include "conversion/stale_entry.hpp"

namespace prtconv {
namespace {

constexpr auto same = entry_match::same;
constexpr auto other = entry_match::other;
constexpr auto unknown = entry_match::unknown;

TEST(stale_entry, one_step_of_the_inputs_way) {
    const struct {
        const char* what;
        walk_step step;
        entry_match expected;
    } cases[] = {
        {"the entry's very file, its only name", {false, false, false, false, true, false}, same},
        {"another folder where identities hold", {false, false, false, false, false, true}, other},
        {"another folder that may be a mirror", {false, false, false, false, false, false}, unknown},
        {"the entry's name in its folder", {true, true, false, false, false, false}, same},
        {"another spelling the listing holds as the entry", {true, false, true, true, false, true}, same},
        {"two entries the listing holds apart", {true, false, true, false, false, false}, other},
        {"another spelling in a folder that cannot be listed", {true, false, false, false, false, true}, unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(match_step(c.step), c.expected) << c.what;
    EXPECT_EQ(combine(other, other), other);
    EXPECT_EQ(combine(unknown, same), same);
    EXPECT_EQ(combine(same, unknown), same);
    EXPECT_EQ(combine(other, unknown), unknown);
}

TEST(stale_entry, what_is_done_before_anything_is_touched) {
    constexpr auto remove = stale_step::remove;
    constexpr auto refuse = stale_step::refuse_as_input;
    constexpr auto move = stale_step::test_by_moving;
    const struct {
        const char* what;
        stale_facts facts;  // trusted, same identity, links, descriptor, input's way
        stale_step expected;
    } cases[] = {
        {"another job's file, identities held", {true, false, 1, false, other}, remove},
        {"another job's file, input's way unclear but identities held", {true, false, 1, false, unknown}, remove},
        {"the input's own entry", {true, true, 1, false, same}, refuse},
        {"the input's own entry where identities may lie", {false, false, 1, false, same}, refuse},
        {"the input's file, its only name, reached by a link", {true, true, 1, false, other}, refuse},
        {"the input's file, name count unknown", {false, true, 0, false, unknown}, refuse},
        {"a hard link of the input", {true, true, 2, false, other}, remove},
        {"a hard link of the input where identities may lie", {false, true, 2, false, other}, remove},
        {"a descriptor's file with another name", {true, true, 2, true, other}, remove},
        {"a descriptor's file, its only name", {true, true, 1, true, other}, refuse},
        {"a descriptor where identities may lie", {false, false, 1, true, other}, refuse},
        {"the input's file, two names, way unclear, identities held", {true, true, 2, false, unknown}, refuse},
        {"the input's file, two names, way unclear, may lie", {false, true, 2, false, unknown}, move},
        {"another entry of the input's folder where identities may lie", {false, false, 1, false, other}, remove},
        {"a mirror may hold the input", {false, false, 1, false, unknown}, move},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_stale(c.facts), c.expected) << c.what;
}

TEST(stale_entry, what_is_done_once_the_entry_is_aside) {
    EXPECT_EQ(decide_aside(input_after_move::opens), aside_step::remove);
    EXPECT_EQ(decide_aside(input_after_move::opens_as_entry), aside_step::give_back_as_input);
    EXPECT_EQ(decide_aside(input_after_move::gone), aside_step::give_back_as_input);
    EXPECT_EQ(decide_aside(input_after_move::unknown), aside_step::give_back_and_fail);
}

}  // namespace
}  // namespace prtconv
