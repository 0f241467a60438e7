// The conversion job with chosen check values and no real wait: on the real disk, and on a disk that answers as told.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "conversion/conversion.hpp"
#include "conversion/file_system.hpp"
#include "conversion/job_disk.hpp"

namespace prtconv {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Selects which cases can run: the symbolic-link loop and the platform's texts for over-long names
// are only checked where this is false.
constexpr bool on_windows = true;
#else
constexpr bool on_windows = false;
#endif

// Binary mode, so carriage returns, NUL and high bytes come back exactly as written and compare
// byte for byte with what the job copied.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The stream is a temporary, so it is flushed and closed at the end of this statement, before the
// job reads the file.
void write_bytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The exact bytes of one errmsg.log line: "warning " or "error ", the message, and text_line_end.
// Standard error gets a plain "\n" instead.
std::string log_line(const std::string& prefix, std::string_view message) {
    return prefix + std::string(message) + std::string(text_line_end);
}

// Each test runs in a fresh working directory holding in/ and out/.
class conversion_job : public ::testing::Test {
protected:
    // The folder name joins gtest's random seed and the test's name, so two tests never share a
    // root. remove_all clears anything an earlier run left under the same name. Changing into the
    // root makes relative names such as "in/p.nc" and errmsg.log resolve inside it.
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
    // The old working directory is restored before the root is removed. The error_code overloads
    // keep a failed cleanup from throwing out of TearDown, and permissions are reset to all so
    // that remove_all can enter every folder.
    void TearDown() override {
        fs::current_path(previous_);
        std::error_code ec;
        fs::permissions(root_, fs::perms::all, ec);
        fs::remove_all(root_, ec);
    }

    // Runs the job with a fixed check value and records the waits.
    int convert(const std::string& input, const std::string& output, int check_value = 12) {
        // The recorders are cleared on each call, so a test that converts twice in a loop judges
        // each run on its own output, draws and waits.
        out_.str("");
        draws_ = 0;
        waits_.clear();
        // The draw only counts and returns the chosen value. The wait records milliseconds and
        // never sleeps: a check value of 12 is recorded as 12000.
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
        // Lists out/ only, so errmsg.log and in/ never appear. Any leftover temporary name would
        // show here.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_ / "out"))
            names.push_back(entry.path().filename().string());
        // directory_iterator gives no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The working directory from before SetUp, restored in TearDown.
    fs::path previous_;
    fs::path root_;
    // Takes the job's success lines, which go to the stream passed in.
    std::ostringstream out_;
    // How many times the job asked for a check value; stays zero when a request is rejected before
    // the draw.
    int draws_ = 0;
    // Each wait's length in milliseconds, in call order.
    std::vector<long long> waits_;
};

// The explicit length of 14 keeps the embedded NUL and everything after it: 5 bytes "G0 X1", CR
// LF, NUL, two high bytes, then " end".
TEST_F(conversion_job, copies_the_input_after_waiting_the_check_value) {
    const std::string content("G0 X1\r\n\0\xFF\x80 end", 14);
    write_bytes("in/bracket.nc", content);
    // 6 and 18 are the lowest and highest values that pass, since the job fails at 5 or below. The
    // second pass finds the first pass's bracket.prt and must replace it.
    for (int check_value : {6, 18}) {
        EXPECT_EQ(convert("in/bracket.nc", "out", check_value), 0);
        EXPECT_EQ(out_.str(), "file copied !\nrandom check " + std::to_string(check_value) + " !\n");
        // One wait of the check value in seconds: 6 gives 6000 ms and 18 gives 18000 ms.
        EXPECT_EQ(waits_, std::vector<long long>{check_value * 1000LL});
        EXPECT_EQ(read_bytes("out/bracket.prt"), content);
        EXPECT_EQ(output_names(), std::vector<std::string>{"bracket.prt"});
        EXPECT_FALSE(fs::exists("errmsg.log"));
    }
}

// The part file's name is the input's name with its last extension swapped for .prt. A name
// without an extension, or with only a leading dot, keeps its whole name. An input already named
// x.prt still maps to x.prt, because it is in in/ and not out/.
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
        // The output is given with a trailing separator. Only the input's file name is checked for
        // being empty, so "out/" is accepted as the folder.
        EXPECT_EQ(convert(std::string("in/") + c.input, "out/"), 0) << c.input;
        EXPECT_EQ(read_bytes(path_from_text(std::string("out/") + c.part)), c.input);
    }
}

// Traces: "..x" has its last dot at index 1, not 0, so the stem is ".". ":x.nc" with the colon
// rule is cut at index 0 and leaves "". "a.nc:s.x" without it loses only ".x".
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
    // Nineteen slots, so each value from 3 to 18 indexes its own slot directly.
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

// An empty input passes every check like any other file and still produces a part file, of size 0.
TEST_F(conversion_job, an_empty_input_gives_an_empty_part_file) {
    write_bytes("in/empty.nc", "");
    EXPECT_EQ(convert("in/empty.nc", "out"), 0);
    EXPECT_EQ(out_.str(), "file copied !\nrandom check 12 !\n");
    EXPECT_TRUE(fs::exists("out/empty.prt"));
    EXPECT_EQ(fs::file_size("out/empty.prt"), 0U);
}

// 3 and 5 are the lowest and highest failing values. The stale part file is removed before the
// draw, so out/ is empty afterwards even though nothing was delivered. The log is writable, so the
// status stays 0, and no wait happens.
TEST_F(conversion_job, simulated_failure_removes_the_stale_part_file_first) {
    write_bytes("in/p.nc", "new");
    for (int check_value : {3, 5}) {
        // Rewritten on each pass because the pass before removed it.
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
    // Set from inside the draw, so it proves the order of steps and not just the final state.
    bool stale_gone_at_draw = false;
    run_request(
        {"in/p.nc", "out", {}},
        [&] {
            stale_gone_at_draw = !fs::exists("out/p.prt");
            // Six passes the check, so the run goes on to deliver the new content.
            return 6;
        },
        [](std::chrono::milliseconds) {}, out_, identity_trust::as_reported);
    EXPECT_TRUE(stale_gone_at_draw);
    EXPECT_EQ(read_bytes("out/p.prt"), "new");
}

// Every case is rejected before the draw: draws stay at zero, and the stale p.prt and the
// folder.prt folder are left as they were.
TEST_F(conversion_job, rejected_requests_log_one_line_and_touch_nothing) {
    write_bytes("in/p.nc", "data");
    write_bytes("in/file", "not a folder");
    write_bytes("out/p.prt", "stale");
    fs::create_directory("out/folder.prt");
    // 300 bytes in a single name component.
    const std::string too_long(300, 'n');
    const std::string fs_error = std::string(messages::file_system_error) + ": ";
    struct request {
        std::string input;
        std::string output;
        std::string log;
    };
    // Order matters in the traces. A missing input with a missing output still logs the input
    // warning, because the input is checked first. "out/p.prt" into out resolves to the stale part
    // file itself and gives same_file. So does the same file spelled through ".." and "./out".
    // "in/folder.x" maps to out/folder.prt, which is a folder and gives output_write_failed.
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
    // Written after the case list is built but before any case runs, so the folder.x case finds
    // its input present.
    write_bytes("in/folder.x", "data");
    for (const auto& c : cases) {
        // Each case must write its own line: one left by the case before proves nothing.
        fs::remove("errmsg.log");
        // The log can be written, so the status is 0 even though the request failed.
        EXPECT_EQ(convert(c.input, c.output), 0) << c.input;
        EXPECT_EQ(read_bytes("errmsg.log"), c.log) << c.input << " -> " << c.output;
        EXPECT_EQ(draws_, 0) << c.input;
        EXPECT_EQ(out_.str(), "");
        // Checked after every case: no rejected request may remove or replace the stale part file.
        EXPECT_EQ(read_bytes("out/p.prt"), "stale");
        EXPECT_TRUE(fs::is_directory("out/folder.prt"));
        EXPECT_EQ(output_names(), (std::vector<std::string>{"folder.prt", "p.prt"}));
    }
}

// The log is only written when a request fails, so a success leaves an earlier file untouched.
TEST_F(conversion_job, a_success_leaves_an_earlier_log_alone) {
    write_bytes("in/p.nc", "data");
    write_bytes("errmsg.log", "earlier");
    EXPECT_EQ(convert("in/p.nc", "out"), 0);
    EXPECT_EQ(read_bytes("errmsg.log"), "earlier");
}

TEST_F(conversion_job, an_unwritable_log_goes_to_standard_error_with_status_1) {
    // A folder under the log's name means the log can be neither replaced nor written in place.
    fs::create_directory("errmsg.log");
    ::testing::internal::CaptureStderr();
    // Status 1 is kept for the case where the line could not reach errmsg.log.
    EXPECT_EQ(convert("in/missing.nc", "out"), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warning " + std::string(messages::input_not_valid) + "\n");
    // The folder is left empty, and the listing below shows that no temporary file was left next
    // to it.
    EXPECT_TRUE(fs::is_empty("errmsg.log"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(".")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"errmsg.log", "in", "out"}));
}

// write_error_log is called on its own here. The second line is shorter than the first, so a match
// shows that no tail of the longer line remains.
TEST_F(conversion_job, each_failure_replaces_the_log) {
    const auto disk = real_disk(identity_trust::as_reported);
    EXPECT_EQ(write_error_log(*disk, {true, "first message that is long"}), log_outcome::replaced);
    EXPECT_EQ(write_error_log(*disk, {false, "second"}), log_outcome::replaced);
    EXPECT_EQ(read_bytes("errmsg.log"), "warning second" + std::string(text_line_end));
}

// One success and one failure, so both of the job's paths have run before the handlers are
// checked.
TEST_F(conversion_job, leaves_the_process_signals_to_the_entry_points) {
    write_bytes("in/p.nc", "data");
    EXPECT_EQ(convert("in/p.nc", "out"), 0);
    EXPECT_EQ(convert("in/missing.nc", "out"), 0);
    // Installing a handler is the tool's main's and the job driver's; a test of the job gets none.
    EXPECT_EQ(std::signal(SIGTERM, SIG_DFL), SIG_DFL);
    EXPECT_EQ(std::signal(SIGINT, SIG_DFL), SIG_DFL);
}

// What a disk answers, each field as a disk where everything goes well answers it.
struct disk_answers {
    // The type that the input's status query returns.
    fs::file_type input = fs::file_type::regular;
    // An error set here makes the input's query fail even when the type is found.
    std::error_code input_error;
    fs::file_type output = fs::file_type::directory;
    std::error_code output_error;
    // What names_a_device answers for every path.
    bool device = false;
    // When false, open_folder fails and gives back an empty token.
    bool folder_opens = true;
    fs::file_type target = fs::file_type::not_found;  // the part file's name in the folder
    std::error_code target_error;
    // What remove_stale reports when the part file's name is taken.
    stale_result removal = stale_result::removed;
    // Where the delivery fails; none means it succeeds.
    fault delivery = fault::none;
    fs::file_type log = fs::file_type::not_found;  // what errmsg.log is now
    // Makes replace_file fail.
    bool replace_fails = false;
    // Makes overwrite_in_place fail.
    bool in_place_fails = false;
};

// A disk without a disk: it answers as told and records each call it gets, in order, with the bytes of
// errmsg.log's line; the draw and the wait record theirs in the same list.
class fake_disk final : public job_disk {
public:
    explicit fake_disk(const disk_answers& answers) : answers_(answers) {}

    // Only the path whose file name is "out" counts as the output folder; every other path is
    // answered as the input. Only the file name is recorded, as in "status p.nc".
    fs::file_status status(const fs::path& path, std::error_code& ec) override {
        calls.push_back("status " + path.filename().string());
        const bool input = path.filename() != "out";
        return answer(input ? answers_.input : answers_.output, input ? answers_.input_error : answers_.output_error,
                      ec);
    }
    // Only the exact path "errmsg.log" gets the log's answer. Every other path is the part file in
    // the output folder.
    fs::file_status link_status(const fs::path& path, std::error_code& ec) override {
        calls.push_back("link_status " + path.filename().string());
        if (path == "errmsg.log") return answer(answers_.log, {}, ec);
        return answer(answers_.target, answers_.target_error, ec);
    }
    // Keeps the part file's name tied to the request: "in/p.nc" gives "p.prt".
    fs::path real_file_name(const fs::path& input_path) override { return input_path.filename(); }
    bool names_a_device(const fs::path& /*path*/) override { return answers_.device; }
    folder_token open_folder(const fs::path& path, std::error_code& ec) override {
        calls.push_back("open " + path.string());
        // The token 7 is easy to spot, so the traces show the same token reaching the sweep, the
        // removal and the delivery.
        if (answers_.folder_opens) return {7};
        // An empty token with an error is what run_conversion treats as a folder that did not
        // open.
        ec = std::make_error_code(std::errc::permission_denied);
        return {};
    }
    void sweep_leftovers(folder_token folder) override { calls.push_back("sweep " + std::to_string(folder.id)); }
    stale_outcome remove_stale(folder_token folder, const fs::path& name, const fs::path& input_path) override {
        calls.push_back("remove " + std::to_string(folder.id) + " " + name.string() + " " + input_path.string());
        return {answers_.removal, {}};
    }
    delivery_outcome deliver_copy(const fs::path& input_path, folder_token folder, const fs::path& name) override {
        calls.push_back("deliver " + std::to_string(folder.id) + " " + name.string() + " " + input_path.string());
        // A default outcome means fault::none, a delivered copy.
        if (answers_.delivery == fault::none) return {};
        return {answers_.delivery, std::make_error_code(std::errc::io_error)};
    }
    std::error_code replace_file(const fs::path& target, std::string_view bytes) override {
        calls.push_back("replace " + target.string() + " " + std::string(bytes));
        return failure_if(answers_.replace_fails);
    }
    std::error_code overwrite_in_place(const fs::path& target, std::string_view bytes) override {
        calls.push_back("in place " + target.string() + " " + std::string(bytes));
        return failure_if(answers_.in_place_fails);
    }
    // Recorded without a line end, which is the form the log tests expect.
    void write_standard_error(std::string_view line) override { calls.push_back("stderr " + std::string(line)); }

    std::vector<std::string> calls;

private:
    // A not_found answer given without an error gets ENOENT, as a real failed query would.
    // run_conversion checks for not_found before it looks at the error, so this error never
    // becomes a logged line.
    static fs::file_status answer(fs::file_type type, std::error_code error, std::error_code& ec) {
        if (!error && type == fs::file_type::not_found)
            error = std::make_error_code(std::errc::no_such_file_or_directory);
        ec = error;
        return fs::file_status(type);
    }
    // Read-only file system stands for any failed write to the log.
    static std::error_code failure_if(bool fails) {
        return fails ? std::make_error_code(std::errc::read_only_file_system) : std::error_code();
    }

    disk_answers answers_;
};

// The call that replaces errmsg.log with this line.
std::string replaced(const std::string& prefix, std::string_view message) {
    // The whole recorded call: the log's name followed by the exact bytes of the line.
    return "replace errmsg.log " + log_line(prefix, message);
}

// The text expected after the file-system prefix when a fake query fails with a loop of links.
const std::string loop_text = std::make_error_code(std::errc::too_many_symbolic_link_levels).message();

// The steps of a request that passes every check, up to the draw.
const std::vector<std::string> checked = {"status p.nc", "status out", "open out", "sweep 7", "link_status p.prt"};

// Takes the first list by value, so a shared prefix such as checked is never changed.
std::vector<std::string> then(std::vector<std::string> calls, const std::vector<std::string>& more) {
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
}

// One request on a disk that answers as told: the order of every step and the line each outcome logs.
struct job_case {
    const char* what;
    // Applied to default answers, so each case states only its one difference.
    std::function<void(disk_answers&)> disk;  // what differs from a disk where everything goes well
    int check_value;
    // Given as the request's unnamed error. When it is set, the job logs it before any query at
    // all.
    std::error_code unnamed;
    // A trace ends with "link_status errmsg.log" and the log's replacement when the job fails.
    std::vector<std::string> calls;  // every call to the disk, the draw and the wait, in order
    std::string out;
};

// Traces worth following: a device's name stops the run before the folder is opened. A folder that
// will not open skips the sweep and the removal. With a stale file present, the removal then
// counts as failed. With a free name, the draw and the wait still run, and the delivery fails
// without any deliver call.
TEST(conversion_job_steps, each_outcome_of_the_disk_in_order_with_its_line) {
    const std::string copied = "file copied !\nrandom check 12 !\n";
    const std::string fs_error = std::string(messages::file_system_error) + ": ";
    const auto log_after = [](const std::string& log) {
        return std::vector<std::string>{"link_status errmsg.log", log};
    };
    const job_case cases[] = {
        {"a free name", [](disk_answers&) {}, 12, {}, then(checked, {"draw", "wait 12000", "deliver 7 p.prt in/p.nc"}),
         copied},
        {"a stale file removed", [](disk_answers& d) { d.target = fs::file_type::regular; }, 12, {},
         then(checked, {"remove 7 p.prt in/p.nc", "draw", "wait 12000", "deliver 7 p.prt in/p.nc"}), copied},
        {"the caller's names not found", [](disk_answers&) {}, 12,
         std::make_error_code(std::errc::illegal_byte_sequence),
         log_after(replaced("error ", fs_error +
                                          std::make_error_code(std::errc::illegal_byte_sequence).message())),
         ""},
        {"the input missing", [](disk_answers& d) { d.input = fs::file_type::not_found; }, 12, {},
         then({"status p.nc"}, log_after(replaced("warning ", messages::input_not_valid))), ""},
        {"the input a folder", [](disk_answers& d) { d.input = fs::file_type::directory; }, 12, {},
         then({"status p.nc"}, log_after(replaced("warning ", messages::input_not_valid))), ""},
        {"the input's query failing",
         [](disk_answers& d) {
             d.input = fs::file_type::none;
             d.input_error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
         },
         12, {}, then({"status p.nc"}, log_after(replaced("error ", fs_error + loop_text))), ""},
        {"the output missing", [](disk_answers& d) { d.output = fs::file_type::not_found; }, 12, {},
         then({"status p.nc", "status out"}, log_after(replaced("error ", messages::output_not_valid))), ""},
        {"the output a file", [](disk_answers& d) { d.output = fs::file_type::regular; }, 12, {},
         then({"status p.nc", "status out"}, log_after(replaced("error ", messages::output_not_valid))), ""},
        {"the output's query failing",
         [](disk_answers& d) {
             d.output = fs::file_type::none;
             d.output_error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
         },
         12, {}, then({"status p.nc", "status out"}, log_after(replaced("error ", fs_error + loop_text))), ""},
        {"a device's name", [](disk_answers& d) { d.device = true; }, 12, {},
         then({"status p.nc", "status out"}, log_after(replaced("error ", messages::output_write_failed))), ""},
        {"the part file's name a folder", [](disk_answers& d) { d.target = fs::file_type::directory; }, 12, {},
         then(checked, log_after(replaced("error ", messages::output_write_failed))), ""},
        {"the part file's name failing its query",
         [](disk_answers& d) {
             d.target = fs::file_type::none;
             d.target_error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
         },
         12, {}, then(checked, log_after(replaced("error ", fs_error + loop_text))), ""},
        {"the stale file is the input",
         [](disk_answers& d) {
             d.target = fs::file_type::regular;
             d.removal = stale_result::is_input;
         },
         12, {}, then(checked, then({"remove 7 p.prt in/p.nc"}, log_after(replaced("error ", messages::same_file)))),
         ""},
        {"the stale file cannot be removed",
         [](disk_answers& d) {
             d.target = fs::file_type::regular;
             d.removal = stale_result::failed;
         },
         12, {},
         then(checked, then({"remove 7 p.prt in/p.nc"}, log_after(replaced("error ", messages::output_write_failed)))),
         ""},
        {"a folder that does not open, stale file",
         [](disk_answers& d) {
             d.folder_opens = false;
             d.target = fs::file_type::regular;
         },
         12, {},
         then({"status p.nc", "status out", "open out", "link_status p.prt"},
              log_after(replaced("error ", messages::output_write_failed))),
         ""},
        {"a folder that does not open, free name", [](disk_answers& d) { d.folder_opens = false; }, 12, {},
         then({"status p.nc", "status out", "open out", "link_status p.prt", "draw", "wait 12000"},
              log_after(replaced("error ", messages::output_write_failed))),
         ""},
        {"the simulated failure, highest", [](disk_answers& d) { d.target = fs::file_type::regular; }, 5, {},
         then(checked, then({"remove 7 p.prt in/p.nc", "draw"}, log_after(replaced("warning ", messages::simulated_failure)))),
         ""},
        {"the simulated failure, lowest", [](disk_answers&) {}, 3, {},
         then(checked, then({"draw"}, log_after(replaced("warning ", messages::simulated_failure)))), ""},
        {"the shortest processing time", [](disk_answers&) {}, 6, {},
         then(checked, {"draw", "wait 6000", "deliver 7 p.prt in/p.nc"}), "file copied !\nrandom check 6 !\n"},
        {"the input fails to read", [](disk_answers& d) { d.delivery = fault::input; }, 12, {},
         then(checked, then({"draw", "wait 12000", "deliver 7 p.prt in/p.nc"},
                            log_after(replaced("error ", messages::input_read_failed)))),
         ""},
        {"the output fails to take it", [](disk_answers& d) { d.delivery = fault::output; }, 12, {},
         then(checked, then({"draw", "wait 12000", "deliver 7 p.prt in/p.nc"},
                            log_after(replaced("error ", messages::output_write_failed)))),
         ""},
    };
    // Every case starts from a disk where everything goes well and applies only its own change.
    for (const auto& c : cases) {
        disk_answers answers;
        c.disk(answers);
        fake_disk disk(answers);
        std::ostringstream out;
        const int status = run_conversion(
            {"in/p.nc", "out", c.unnamed},
            [&] {
                disk.calls.emplace_back("draw");
                return c.check_value;
            },
            [&](std::chrono::milliseconds d) { disk.calls.push_back("wait " + std::to_string(d.count())); }, out, disk);
        // Every case's log is replaced without trouble, so even the failures return 0.
        EXPECT_EQ(status, 0) << c.what;
        EXPECT_EQ(out.str(), c.out) << c.what;
        EXPECT_EQ(disk.calls, c.calls) << c.what;
    }
}

// errmsg.log's way for one state of the file and what each way answers.
struct log_case {
    const char* what;
    std::function<void(disk_answers&)> disk;
    // Regular or absent: replace first, then write in place if that fails. Any other kind, such as
    // a link, FIFO or device, is written in place at once. When the last way fails, the line goes
    // to standard error.
    std::vector<std::string> calls;  // after the line's kind is read
    // 1 only when the line reached standard error.
    int status;
};

TEST(conversion_job_steps, errmsg_log_is_replaced_else_written_in_place_else_printed) {
    // The bytes written to the file end with text_line_end. The line sent to standard error has
    // none.
    const std::string bytes = log_line("error ", messages::output_not_valid);
    const std::string line = "error " + std::string(messages::output_not_valid);
    const std::string replace = "replace errmsg.log " + bytes;
    const std::string in_place = "in place errmsg.log " + bytes;
    const std::string printed = "stderr " + line;
    const log_case cases[] = {
        {"no file yet", [](disk_answers&) {}, {replace}, 0},
        {"an earlier file", [](disk_answers& d) { d.log = fs::file_type::regular; }, {replace}, 0},
        {"a folder that takes no new file", [](disk_answers& d) { d.replace_fails = true; }, {replace, in_place}, 0},
        {"neither way",
         [](disk_answers& d) {
             d.replace_fails = true;
             d.in_place_fails = true;
         },
         {replace, in_place, printed},
         1},
        {"a link, written through", [](disk_answers& d) { d.log = fs::file_type::symlink; }, {in_place}, 0},
        {"a FIFO", [](disk_answers& d) { d.log = fs::file_type::fifo; }, {in_place}, 0},
        {"a character device", [](disk_answers& d) { d.log = fs::file_type::character; }, {in_place}, 0},
        {"a block device", [](disk_answers& d) { d.log = fs::file_type::block; }, {in_place}, 0},
        {"a link that cannot be written through",
         [](disk_answers& d) {
             d.log = fs::file_type::symlink;
             d.in_place_fails = true;
         },
         {in_place, printed},
         1},
    };
    for (const auto& c : cases) {
        disk_answers answers;
        // A missing output folder makes every run fail at the same check with output_not_valid, so
        // each case logs one known line.
        answers.output = fs::file_type::not_found;
        c.disk(answers);
        fake_disk disk(answers);
        std::ostringstream out;
        const int status = run_conversion(
            {"in/p.nc", "out", {}}, [] { return 12; }, [](std::chrono::milliseconds) {}, out, disk);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(out.str(), "") << c.what;
        // Each trace shares these three steps before the log's own calls begin.
        EXPECT_EQ(disk.calls, then({"status p.nc", "status out", "link_status errmsg.log"}, c.calls)) << c.what;
    }
}

}  // namespace
}  // namespace prtconv
