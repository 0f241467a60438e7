// Hidden names: made and read back on every platform, and what carries no mark is never the tool's.
#include <gtest/gtest.h>

#include <string>

#include "conversion/hidden_name.hpp"

namespace prtconv {
namespace {

TEST(hidden_name, made_names_read_back_and_others_do_not) {
    // Random values whose hex form has leading zeros (one name in 16 starts with one) read back too.
    for (const std::uint64_t random : {0x0ULL, 0x0123456789abcdefULL, 0x00000001ffffffffULL, ~0ULL}) {
        for (const unsigned long pid : {1UL, 4242UL, 4294967295UL}) {
            const std::string staged = hidden_name_text(pid, random, ".tmp");
            ASSERT_EQ(staged.size(), std::string(".prtconv--.tmp").size() + std::to_string(pid).size() + 16) << staged;
            EXPECT_EQ(hidden_name_tag_length(staged), staged.size() - 4) << staged;
            const auto read = read_hidden_name(staged);
            ASSERT_TRUE(read) << staged;
            EXPECT_EQ(read->process_id, pid);
            EXPECT_TRUE(read->staged);
            const auto aside = read_hidden_name(hidden_name_text(pid, random, "-Part.PRT.aside"));
            ASSERT_TRUE(aside);
            EXPECT_EQ(aside->original, "Part.PRT");
            EXPECT_FALSE(aside->staged);
        }
    }
    const std::string tag = hidden_name_text(4242, 0x0123456789abcdefULL, "");
    const std::string forged = ".prtconv-4242-0123456789abcdef";
    const struct {
        const char* what;
        std::string name;
    } not_ours[] = {
        {"a user's look-alike, no mark", forged + ".tmp"},
        {"another process id under the same digits",
         hidden_name_text(4243, 0x0123456789abcdefULL, "").replace(9, 4, "4242") + ".tmp"},
        {"upper-case digits",
         [&] {
             std::string n = tag + ".tmp";
             for (char& c : n)
                 if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
             return n;
         }()},
        {"one digit short", tag.substr(0, tag.size() - 1) + ".tmp"},
        {"no process id", ".prtconv-" + tag.substr(14) + ".tmp"},
        {"another tail", tag + ".tmp.prt"},
        {"an aside without a name", tag + ".aside"},
        {"an aside of a name no part file has", tag + "-notes.txt.aside"},
        {"an aside of a staged file's name", tag + "-" + tag + ".tmp.aside"},
        {"an aside of a look-alike hidden name", tag + "-" + hidden_name_text(7, 1ULL << 40U, ".prt") + ".aside"},
        {"no prefix", tag.substr(1) + ".tmp"},
    };
    for (const auto& c : not_ours) EXPECT_FALSE(read_hidden_name(c.name)) << c.what << ": " << c.name;
    // A marked name whose process id no platform has: ten digits beyond 32 bits, refused without an exception
    // (where unsigned long has 32 bits, reading it once threw).
    if constexpr (sizeof(unsigned long) > 4) {
        const std::string beyond = hidden_name_text(static_cast<unsigned long>(9999999999ULL), 1ULL << 40U, ".tmp");
        EXPECT_NE(hidden_name_tag_length(beyond), 0U);
        EXPECT_FALSE(read_hidden_name(beyond));
    }
    EXPECT_EQ(hidden_name_tag_length(forged + ".tmp"), 0U);
}

}  // namespace
}  // namespace prtconv
