// The job on a disk that answers as told: the order of its steps, errmsg.log's line and way for each outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "conversion/conversion.hpp"
#include "conversion/file_system.hpp"
#include "conversion/job_disk.hpp"

namespace prtconv {
namespace {

namespace fs = std::filesystem;

// The exact bytes a logged line should carry: the kind's prefix, the message, then text_line_end.
// For example, "error " with a message M gives "error M" followed by that ending.
std::string log_line(const std::string& prefix, std::string_view message) {
    return prefix + std::string(message) + std::string(text_line_end);
}

// What a disk answers, each field as a disk where everything goes well answers it.
struct disk_answers {
    fs::file_type input = fs::file_type::regular;
    std::error_code input_error;
    fs::file_type output = fs::file_type::directory;
    std::error_code output_error;
    bool device = false;
    // False makes open_folder fail with permission_denied, and the expected calls then hold no
    // "sweep".
    bool folder_opens = true;
    fs::file_type target = fs::file_type::not_found;  // the part file's name in the folder
    std::error_code target_error;
    // This is read only once `target` names a regular file, since only then do the cases expect a
    // "remove" call.
    stale_result removal = stale_result::removed;
    fault delivery = fault::none;
    fs::file_type log = fs::file_type::not_found;  // what errmsg.log is now
    bool replace_fails = false;
    bool in_place_fails = false;
};

// A disk without a disk: it answers as told and records each call it gets, in order, with the bytes of
// errmsg.log's line; the draw and the wait record theirs in the same list.
class fake_disk final : public job_disk {
public:
    // The answers are copied in, so one case's changes never reach the next case's disk.
    explicit fake_disk(const disk_answers& answers) : answers_(answers) {}

    fs::file_status status(const fs::path& path, std::error_code& ec) override {
        calls.push_back("status " + path.filename().string());
        // Any path whose last name is "out" is the output folder, and every other path is the
        // input. The request must keep "out" for the output and another name for the input.
        const bool input = path.filename() != "out";
        return answer(input ? answers_.input : answers_.output, input ? answers_.input_error : answers_.output_error,
                      ec);
    }
    fs::file_status link_status(const fs::path& path, std::error_code& ec) override {
        calls.push_back("link_status " + path.filename().string());
        // Only the bare name errmsg.log gets the log's answer. Every other link query, such as
        // p.prt, gets the part file's answer.
        if (path == "errmsg.log") return answer(answers_.log, {}, ec);
        return answer(answers_.target, answers_.target_error, ec);
    }
    // Returning the last name alone is why the part file's name in the expected calls is p.prt,
    // with no folder before it.
    fs::path real_file_name(const fs::path& input_path) override { return input_path.filename(); }
    // This call is not recorded, so a device check never shows in the expected calls. A true
    // answer shows only as the run stopping right after "status out".
    bool names_a_device(const fs::path& /*path*/) override { return answers_.device; }
    folder_token open_folder(const fs::path& path, std::error_code& ec) override {
        calls.push_back("open " + path.string());
        // 7 is only a token id. It is what "sweep 7", "remove 7" and "deliver 7" in the expected
        // lists refer to.
        if (answers_.folder_opens) return {7};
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
        // A default delivery_outcome stands for success. Any other fault is paired with io_error.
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
    void write_standard_error(std::string_view line) override { calls.push_back("stderr " + std::string(line)); }

    std::vector<std::string> calls;

private:
    static fs::file_status answer(fs::file_type type, std::error_code error, std::error_code& ec) {
        // A not_found type without an error gets ENOENT, matching job_disk's rule that not_found
        // comes with `ec` set. A type of none together with an error stands for a query that
        // failed.
        if (!error && type == fs::file_type::not_found)
            error = std::make_error_code(std::errc::no_such_file_or_directory);
        ec = error;
        return fs::file_status(type);
    }
    static std::error_code failure_if(bool fails) {
        // read_only_file_system stands for a folder that refuses the write.
        return fails ? std::make_error_code(std::errc::read_only_file_system) : std::error_code();
    }

    disk_answers answers_;
};

// The call that replaces errmsg.log with this line.
std::string replaced(const std::string& prefix, std::string_view message) {
    // For example, replaced("error ", M) gives "replace errmsg.log error M" plus the line ending,
    // as replace_file records it.
    return "replace errmsg.log " + log_line(prefix, message);
}

// The text expected after the file system error prefix when a query fails with too many link
// levels.
const std::string loop_text = std::make_error_code(std::errc::too_many_symbolic_link_levels).message();

// The steps of a request that passes every check, up to the draw.
const std::vector<std::string> checked = {"status p.nc", "status out", "open out", "sweep 7", "link_status p.prt"};

std::vector<std::string> then(std::vector<std::string> calls, const std::vector<std::string>& more) {
    // `calls` is taken by value, so the shared `checked` list is never changed by appending.
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
}

// One request on a disk that answers as told: the order of every step and the line each outcome logs.
struct job_case {
    const char* what;
    std::function<void(disk_answers&)> disk;  // what differs from a disk where everything goes well
    // What the draw returns. The cases show that 3 to 5 end in the simulated failure, while 6 and
    // 12 wait 6000 and 12000 ms before the copy.
    int check_value;
    // An error in taking the caller's names. When it is set, the expected run touches the disk
    // only for the log.
    std::error_code unnamed;
    std::vector<std::string> calls;  // every call to the disk, the draw and the wait, in order
    // Standard output, which the cases expect to be written only after a delivery that reports no
    // fault.
    std::string out;
};

TEST(conversion_job_steps, each_outcome_of_the_disk_in_order_with_its_line) {
    // The text for a draw of 12: the copy's line, then the drawn value.
    const std::string copied = "file copied !\nrandom check 12 !\n";
    const std::string fs_error = std::string(messages::file_system_error) + ": ";
    // Every logging run first asks for errmsg.log's own kind. With `log` at its default of
    // not_found, the way taken is replace.
    const auto log_after = [](const std::string& log) {
        return std::vector<std::string>{"link_status errmsg.log", log};
    };
    // The order these cases pin is: the input's status, the output's status, the device check, the
    // folder opened and swept, the part file's name looked at, any stale file removed, then the
    // draw, the wait and the delivery. A stale file is removed before the draw, so a simulated
    // failure still leaves it gone. A folder that does not open stops at once on a stale name, but
    // lets a free name run through the draw and the wait first.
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
             // A status of none with a loop error is a query that failed, not a missing input. It
             // is logged as a file system error rather than a warning.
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
             // Removal reports that the stale file is the input. The run then logs same_file and
             // never draws.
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
    for (const auto& c : cases) {
        // Each case starts from a disk where everything goes well and changes only what its lambda
        // sets.
        disk_answers answers;
        c.disk(answers);
        fake_disk disk(answers);
        std::ostringstream out;
        const int status = run_conversion(
            {"in/p.nc", "out", c.unnamed},
            [&] {
                // The draw and the wait push into the disk's own list, so their place among the
                // disk calls is checked as well.
                disk.calls.emplace_back("draw");
                return c.check_value;
            },
            [&](std::chrono::milliseconds d) { disk.calls.push_back("wait " + std::to_string(d.count())); }, out, disk);
        // The status stays 0 whenever errmsg.log takes the line, whatever the outcome of the job
        // was.
        EXPECT_EQ(status, 0) << c.what;
        EXPECT_EQ(out.str(), c.out) << c.what;
        EXPECT_EQ(disk.calls, c.calls) << c.what;
    }
}

// errmsg.log's way for one state of the file and what each way answers.
struct log_case {
    const char* what;
    std::function<void(disk_answers&)> disk;
    // These are the calls expected after "link_status errmsg.log". That query itself is prepended
    // in the check below.
    std::vector<std::string> calls;  // after the line's kind is read
    int status;
};

TEST(conversion_job_steps, errmsg_log_is_replaced_else_written_in_place_else_printed) {
    const std::string bytes = log_line("error ", messages::output_not_valid);
    const std::string line = "error " + std::string(messages::output_not_valid);
    const std::string replace = "replace errmsg.log " + bytes;
    const std::string in_place = "in place errmsg.log " + bytes;
    // The standard error line is the line without text_line_end. The other two ways write the full
    // bytes.
    const std::string printed = "stderr " + line;
    // A missing or regular log is replaced first, and written in place only when replacing fails.
    // A link, FIFO or device is written in place at once, with no replace tried. The status turns
    // 1 only when the line ends up on standard error.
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
        // A missing output makes every run end at its earliest logged error, output_not_valid.
        // Only the log's way then differs between the cases.
        answers.output = fs::file_type::not_found;
        c.disk(answers);
        fake_disk disk(answers);
        std::ostringstream out;
        const int status = run_conversion(
            {"in/p.nc", "out", {}}, [] { return 12; }, [](std::chrono::milliseconds) {}, out, disk);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(out.str(), "") << c.what;
        // The input, the output and the log's kind are always asked first, in that order, before
        // any way of writing.
        EXPECT_EQ(disk.calls, then({"status p.nc", "status out", "link_status errmsg.log"}, c.calls)) << c.what;
    }
}

}  // namespace
}  // namespace prtconv
