// The conversion job on the real disk, with chosen check values and no real wait: outputs, files and log lines.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "conversion/conversion.hpp"
#include "conversion/file_system.hpp"

namespace prtconv {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr bool on_windows = true;
#else
constexpr bool on_windows = false;
#endif

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string log_line(const std::string& prefix, std::string_view message) {
    return prefix + std::string(message) + std::string(text_line_end);
}

// Each test runs in a fresh working directory holding in/ and out/.
class conversion_job : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = fs::current_path();
        root_ = fs::temp_directory_path() /
                ("prtconv-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "in");
        fs::create_directories(root_ / "out");
        fs::current_path(root_);
    }
    void TearDown() override {
        fs::current_path(previous_);
        std::error_code ec;
        fs::permissions(root_, fs::perms::all, ec);
        fs::remove_all(root_, ec);
    }

    // Runs the job with a fixed check value and records the waits.
    int convert(const std::string& input, const std::string& output, int check_value = 12) {
        out_.str("");
        draws_ = 0;
        waits_.clear();
        return run_request(
            {path_from_text(input), path_from_text(output), {}},
            [&] {
                ++draws_;
                return check_value;
            },
            [&](std::chrono::milliseconds d) { waits_.push_back(d.count()); }, out_, identity_trust::as_reported);
    }

    // Nothing but the expected names in out/: no temporary file survives.
    std::vector<std::string> output_names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_ / "out"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path previous_;
    fs::path root_;
    std::ostringstream out_;
    int draws_ = 0;
    std::vector<long long> waits_;
};

TEST_F(conversion_job, copies_the_input_after_waiting_the_check_value) {
    const std::string content("G0 X1\r\n\0\xFF\x80 end", 14);
    write_bytes("in/bracket.nc", content);
    for (int check_value : {6, 18}) {
        EXPECT_EQ(convert("in/bracket.nc", "out", check_value), 0);
        EXPECT_EQ(out_.str(), "file copied !\nrandom check " + std::to_string(check_value) + " !\n");
        EXPECT_EQ(waits_, std::vector<long long>{check_value * 1000LL});
        EXPECT_EQ(read_bytes("out/bracket.prt"), content);
        EXPECT_EQ(output_names(), std::vector<std::string>{"bracket.prt"});
        EXPECT_FALSE(fs::exists("errmsg.log"));
    }
}

TEST_F(conversion_job, names_the_part_file_after_the_input_stem) {
    const struct {
        const char* input;
        const char* part;
    } cases[] = {{"a.b.c", "a.b.prt"},
                 {"README", "README.prt"},
                 {".profile", ".profile.prt"},
                 {"x.prt", "x.prt"},
                 {"sp ace.tar.gz", "sp ace.tar.prt"},
                 {"\xB8\xD6.nc", "\xB8\xD6.prt"}};
    for (const auto& c : cases) {
        // Names are command-line text (GBK on the callers' machines), not UTF-8.
        write_bytes(path_from_text(std::string("in/") + c.input), c.input);
        EXPECT_EQ(convert(std::string("in/") + c.input, "out/"), 0) << c.input;
        EXPECT_EQ(read_bytes(path_from_text(std::string("out/") + c.part)), c.input);
    }
}

TEST(part_file_stem, follows_the_extension_rule) {
    const struct {
        const char* name;
        bool colon_ends_name;
        const char* stem;
    } cases[] = {
        {"bracket.nc", false, "bracket"},
        {"a.b.c", false, "a.b"},
        {"README", false, "README"},
        {".profile", false, ".profile"},
        {".", false, "."},
        {"..", false, ".."},
        {"a.", false, "a"},
        {"..x", false, "."},
        {"a:b.nc", false, "a:b"},
        {"a:b.nc", true, "a"},
        {"a.nc:stream", true, "a"},
        {"a.nc:s.x", false, "a.nc:s"},
        {":x.nc", true, ""},
        {"\xB8\xD6.nc", true, "\xB8\xD6"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(part_file_stem(c.name, c.colon_ends_name), c.stem) << c.name << " " << c.colon_ends_name;
}

TEST(draw_check_value, stays_in_range_and_is_not_seeded_the_same_each_run) {
    std::vector<int> seen(19, 0);
    for (int i = 0; i < 400; ++i) {
        const int value = draw_check_value();
        ASSERT_GE(value, 3);
        ASSERT_LE(value, 18);
        ++seen[static_cast<std::size_t>(value)];
    }
    // A device that repeats itself gives one value every time; a fair one all 16 (1 in 10^9 misses one).
    for (int value = 3; value <= 18; ++value) EXPECT_GT(seen[static_cast<std::size_t>(value)], 0) << value;
}

TEST_F(conversion_job, an_empty_input_gives_an_empty_part_file) {
    write_bytes("in/empty.nc", "");
    EXPECT_EQ(convert("in/empty.nc", "out"), 0);
    EXPECT_EQ(out_.str(), "file copied !\nrandom check 12 !\n");
    EXPECT_TRUE(fs::exists("out/empty.prt"));
    EXPECT_EQ(fs::file_size("out/empty.prt"), 0U);
}

TEST_F(conversion_job, simulated_failure_removes_the_stale_part_file_first) {
    write_bytes("in/p.nc", "new");
    for (int check_value : {3, 5}) {
        write_bytes("out/p.prt", "stale");
        EXPECT_EQ(convert("in/p.nc", "out", check_value), 0);
        EXPECT_EQ(read_bytes("errmsg.log"), log_line("warning ", messages::simulated_failure));
        EXPECT_EQ(out_.str(), "");
        EXPECT_TRUE(waits_.empty());
        EXPECT_TRUE(output_names().empty());
    }
}

TEST_F(conversion_job, removes_the_stale_part_file_before_the_draw) {
    write_bytes("in/p.nc", "new");
    write_bytes("out/p.prt", "stale");
    bool stale_gone_at_draw = false;
    run_request(
        {"in/p.nc", "out", {}},
        [&] {
            stale_gone_at_draw = !fs::exists("out/p.prt");
            return 6;
        },
        [](std::chrono::milliseconds) {}, out_, identity_trust::as_reported);
    EXPECT_TRUE(stale_gone_at_draw);
    EXPECT_EQ(read_bytes("out/p.prt"), "new");
}

TEST_F(conversion_job, rejected_requests_log_one_line_and_touch_nothing) {
    write_bytes("in/p.nc", "data");
    write_bytes("in/file", "not a folder");
    write_bytes("out/p.prt", "stale");
    fs::create_directory("out/folder.prt");
    const std::string too_long(300, 'n');
    const std::string fs_error = std::string(messages::file_system_error) + ": ";
    struct request {
        std::string input;
        std::string output;
        std::string log;
    };
    std::vector<request> cases = {
        {"in/missing.nc", "out", log_line("warning ", messages::input_not_valid)},
        {"in/missing.nc", "missing", log_line("warning ", messages::input_not_valid)},
        {"in/p.nc/x", "out", log_line("warning ", messages::input_not_valid)},
        // A trailing separator names no file, even where the file system would open the file.
        {"out/p.prt/", "out", log_line("warning ", messages::input_not_valid)},
        {"in/p.nc/", "out", log_line("warning ", messages::input_not_valid)},
        {"in", "out", log_line("warning ", messages::input_not_valid)},
        {"in/p.nc", "missing", log_line("error ", messages::output_not_valid)},
        {"in/p.nc", "in/file", log_line("error ", messages::output_not_valid)},
        {"out/p.prt", "out", log_line("error ", messages::same_file)},
        {"out/../out/p.prt", "./out", log_line("error ", messages::same_file)},
        {"in/folder.x", "out", log_line("error ", messages::output_write_failed)},
    };
    if (!on_windows) {
        // The platform's own texts for names over NAME_MAX and for a loop of links.
        fs::create_symlink("loop", "in/loop");
        cases.push_back({"in/" + too_long, "out", log_line("error ", fs_error + "File name too long")});
        cases.push_back({"in/p.nc", too_long, log_line("error ", fs_error + "File name too long")});
        cases.push_back({"in/loop/x", "out", log_line("error ", fs_error + "Too many levels of symbolic links")});
    }
    write_bytes("in/folder.x", "data");
    for (const auto& c : cases) {
        // Each case must write its own line: one left by the case before proves nothing.
        fs::remove("errmsg.log");
        EXPECT_EQ(convert(c.input, c.output), 0) << c.input;
        EXPECT_EQ(read_bytes("errmsg.log"), c.log) << c.input << " -> " << c.output;
        EXPECT_EQ(draws_, 0) << c.input;
        EXPECT_EQ(out_.str(), "");
        EXPECT_EQ(read_bytes("out/p.prt"), "stale");
        EXPECT_TRUE(fs::is_directory("out/folder.prt"));
        EXPECT_EQ(output_names(), (std::vector<std::string>{"folder.prt", "p.prt"}));
    }
}

TEST_F(conversion_job, a_success_leaves_an_earlier_log_alone) {
    write_bytes("in/p.nc", "data");
    write_bytes("errmsg.log", "earlier");
    EXPECT_EQ(convert("in/p.nc", "out"), 0);
    EXPECT_EQ(read_bytes("errmsg.log"), "earlier");
}

TEST_F(conversion_job, an_unwritable_log_goes_to_standard_error_with_status_1) {
    fs::create_directory("errmsg.log");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(convert("in/missing.nc", "out"), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warning " + std::string(messages::input_not_valid) + "\n");
    EXPECT_TRUE(fs::is_empty("errmsg.log"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(".")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"errmsg.log", "in", "out"}));
}

TEST_F(conversion_job, each_failure_replaces_the_log) {
    const auto disk = real_disk(identity_trust::as_reported);
    EXPECT_EQ(write_error_log(*disk, {true, "first message that is long"}), log_outcome::replaced);
    EXPECT_EQ(write_error_log(*disk, {false, "second"}), log_outcome::replaced);
    EXPECT_EQ(read_bytes("errmsg.log"), "warning second" + std::string(text_line_end));
}

TEST_F(conversion_job, leaves_the_process_signals_to_the_entry_points) {
    write_bytes("in/p.nc", "data");
    EXPECT_EQ(convert("in/p.nc", "out"), 0);
    EXPECT_EQ(convert("in/missing.nc", "out"), 0);
    // Installing a handler is the tool's main's and the job driver's; a test of the job gets none.
    EXPECT_EQ(std::signal(SIGTERM, SIG_DFL), SIG_DFL);
    EXPECT_EQ(std::signal(SIGINT, SIG_DFL), SIG_DFL);
}

}  // namespace
}  // namespace prtconv
