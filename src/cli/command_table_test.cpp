// Which actions a command line runs, with what values, and the exit status that results.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/scheme_listing.hpp"

namespace prtconv {
namespace {

// Everything one parse leaves behind: the exit status, the actions in the order they ran, and what
// went to each stream.
struct outcome {
    int status;
    std::vector<std::string> calls;  // "convert <input> <output>" or "schemes", in the order run
    std::string out;
    std::string err;
};

// Puts "prtconv" in front as argv[0], then parses with actions that only record themselves; the
// conversion action returns conversion_status, so a test can make it ask for a non-zero exit.
outcome run(std::vector<std::string> words, int conversion_status = 0) {
    words.insert(words.begin(), "prtconv");
    std::vector<const char*> argv;
    argv.reserve(words.size());
    for (const auto& w : words) argv.push_back(w.c_str());
    outcome result{};
    std::ostringstream out;
    std::ostringstream err;
    // run_command_line keeps the largest status any conversion returned, so with the default 0 a
    // line that parses returns 0.
    result.status = run_command_line(
        static_cast<int>(argv.size()), argv.data(),
        [&](const std::string& input, const std::string& output) {
            result.calls.push_back("convert " + input + " " + output);
            return conversion_status;
        },
        [&] { result.calls.emplace_back("schemes"); }, out, err);
    result.out = out.str();
    result.err = err.str();
    return result;
}

using calls = std::vector<std::string>;

// Names match in any case, the old name and Windows-style options are accepted, and a subcommand
// named twice runs once, with options from both of its places merged.
TEST(command_table, runs_the_named_actions_in_command_line_order) {
    const struct {
        std::vector<std::string> words;
        calls expected;
    } cases[] = {
        {{}, {}},
        {{"sysschemes"}, {"schemes"}},
        {{"SysSchemes", "sysschemes"}, {"schemes"}},
        {{"voviredidov", "-i", "in.nc", "-o", "out"}, {"convert in.nc out"}},
        {{"VESKCONVERT", "--input=in.nc", "--onput", "out", "-s", "7"}, {"convert in.nc out"}},
        {{"voviredidov", "/input:in.nc", "/o", "out"}, {"convert in.nc out"}},
        {{"voviredidov", "-i", "a", "-o", "b", "sysschemes"}, {"convert a b", "schemes"}},
        {{"sysschemes", "voviredidov", "-i", "a", "-o", "b"}, {"schemes", "convert a b"}},
        {{"voviredidov", "-i", "a", "voviredidov", "-o", "b"}, {"convert a b"}},
        {{"voviredidov", "-i", "a", "veskconvert", "-o", "b"}, {"convert a b"}},
    };
    for (const auto& c : cases) {
        const outcome result = run(c.words);
        EXPECT_EQ(result.calls, c.expected) << ::testing::PrintToString(c.words);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
    }
}

// A parse error returns the library's own status and prints only on err; help returns 0 and prints
// only on out; neither runs an action, even where a subcommand before the error parsed fully.
TEST(command_table, parse_errors_and_help_run_no_action) {
    const struct {
        std::vector<std::string> words;
        int status;
    } cases[] = {
        {{"voviredidov", "-o", "b"}, 106},
        {{"voviredidov", "-i", "a", "-o", "b", "-s", "x"}, 104},
        {{"voviredidov", "-i", "a", "-o", "b", "--output", "c"}, 109},
        {{"--voviredidov.-", "/sysschemes."}, 109},
        {{"voviredidov", "-i", "a", "-i", "b", "-o", "c"}, 114},
        {{"sysschemes", "voviredidov", "-i", "a", "-o"}, 114},
        {{"voviredidov", "-i", "a", "-o", "b", "-h"}, 0},
        {{"sysschemes", "--help"}, 0},
    };
    for (const auto& c : cases) {
        const outcome result = run(c.words);
        EXPECT_EQ(result.status, c.status) << ::testing::PrintToString(c.words);
        EXPECT_TRUE(result.calls.empty()) << ::testing::PrintToString(c.words);
        EXPECT_EQ(result.out.empty(), c.status != 0);
        EXPECT_EQ(result.err.empty(), c.status == 0);
    }
}

// The dotted word makes the library fail internally; run_command_line reports it instead as an
// unexpected argument, status 109, found by word_failing_internally.
TEST(command_table, a_dotted_word_that_names_no_option_is_the_unexpected_one_wherever_it_stands) {
    // Thousands of words around it: settling the line costs a few parses, not one per word.
    std::vector<std::string> long_line(4000, "x");
    long_line.emplace_back("--voviredidov.-");
    long_line.insert(long_line.end(), 4000, "y");
    const struct {
        std::vector<std::string> words;
        std::string word;
    } cases[] = {
        {{"x", "--voviredidov.\x01=zz", "y"}, "--voviredidov.\x01=zz"},  // the library splits this word in two
        {{"voviredidov", "-i", "a", "-o", "b", "/voviredidov.x"}, "/voviredidov.x"},
        {long_line, "--voviredidov.-"},
    };
    for (const auto& c : cases) {
        const outcome result = run(c.words);
        EXPECT_EQ(result.status, 109) << c.word;
        EXPECT_EQ(result.err,
                  "The following argument was not expected: " + c.word + "\nRun with --help for more information.\n");
        EXPECT_TRUE(result.calls.empty());
    }
}

// Status 1 from the conversion survives the listing that runs after it, because the statuses are
// combined with max.
TEST(command_table, a_conversion_that_could_not_log_its_failure_sets_the_exit_status) {
    EXPECT_EQ(run({"voviredidov", "-i", "a", "-o", "b", "sysschemes"}, 1).status, 1);
}

// The alias would show in the subcommand list without formatter_without_aliases; the spacing
// checks that the formatter keeps the library's column width.
TEST(command_table, help_hides_the_old_subcommand_name) {
    const outcome result = run({"--help"});
    EXPECT_EQ(result.out.find("veskconvert"), std::string::npos);
    EXPECT_NE(result.out.find("  voviredidov                 make programming with veskcam\n"), std::string::npos);
}

TEST(scheme_listing, is_the_44_gbk_bytes_without_line_end) {
    std::ostringstream out;
    print_schemes(out);
    // The exact bytes of scheme_listing_json, spelled out so that a change to the constant shows
    // up here.
    const std::string expected =
        "\x7B\x22\x73\x63\x68\x65\x6D\x65\x73\x22\x3A\x5B\x22\xB8\xD6\x22\x2C\x22\xC2\xC1\x22\x2C\x22\xCB\xDC\xC1\xCF"
        "\x22\x5D\x2C\x22\x73\x65\x6C\x65\x63\x74\x69\x6F\x6E\x22\x3A\x31\x7D";
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(out.str().size(), 44U);
}

}  // namespace
}  // namespace prtconv
