// The voviredidov action (conversion job) and the error log it reports failures through.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>

#include "conversion/job_disk.hpp"
#include "conversion/stale_entry.hpp"

namespace prtconv {

// Messages of errmsg.log, GBK (code page 936) bytes as the caller expects them.
namespace messages {
// input不是有效的文件
inline constexpr std::string_view input_not_valid = "input\xB2\xBB\xCA\xC7\xD3\xD0\xD0\xA7\xB5\xC4\xCE\xC4\xBC\xFE";
// output不是有效的文件夹
inline constexpr std::string_view output_not_valid =
    "output\xB2\xBB\xCA\xC7\xD3\xD0\xD0\xA7\xB5\xC4\xCE\xC4\xBC\xFE\xBC\xD0";
// 程序执行异常
inline constexpr std::string_view simulated_failure = "\xB3\xCC\xD0\xF2\xD6\xB4\xD0\xD0\xD2\xEC\xB3\xA3";
// input读取失败
inline constexpr std::string_view input_read_failed = "input\xB6\xC1\xC8\xA1\xCA\xA7\xB0\xDC";
// output写入失败
inline constexpr std::string_view output_write_failed = "output\xD0\xB4\xC8\xEB\xCA\xA7\xB0\xDC";
// input与output是同一个文件
inline constexpr std::string_view same_file =
    "input\xD3\xEB"
    "output\xCA\xC7\xCD\xAC\xD2\xBB\xB8\xF6\xCE\xC4\xBC\xFE";
// 文件系统错误, followed by ": " and the platform's error text
inline constexpr std::string_view file_system_error = "\xCE\xC4\xBC\xFE\xCF\xB5\xCD\xB3\xB4\xED\xCE\xF3";
}  // namespace messages

// Draws the check value: 3 to 5 is the simulated failure, 6 to 18 the processing time in seconds.
using draw_function = std::function<int()>;
using wait_function = std::function<void(std::chrono::milliseconds)>;

// One request as the caller named its input file and output folder (on Windows the exact Unicode
// names, where the command line's text may have lost characters). `unnamed` says why such names
// could not be found; the request is then logged, not converted.
struct conversion_request {
    std::filesystem::path input;
    std::filesystem::path output;
    std::error_code unnamed;
};

// One line of errmsg.log: "error " or "warning ", then the message.
struct log_entry {
    bool is_error = true;
    std::string message;
};

// Where a line of errmsg.log went: a new file under the name, the existing file written in place,
// or, where neither could be written, standard error.
enum class log_outcome { replaced, written_in_place, on_standard_error };

// One conversion request: checks the input file and output folder, sweeps what dead runs left in
// the folder, removes a stale part file, draws, waits and delivers output/<stem>.prt as a byte copy
// of the input, all through `disk`. Success prints two lines on `out`; every failure is one line in
// errmsg.log. Returns the exit status the request asks for: 0, or 1 when the line went to standard
// error instead.
int run_conversion(const conversion_request& request, const draw_function& draw, const wait_function& wait,
                   std::ostream& out, job_disk& disk);

// Where the tool enters once its command line is parsed and the caller's names are found: the job on
// the real disk. The tool passes the real draw and wait and identity_trust::as_reported; the job driver
// its own, and `never` for tests of file systems whose identities may lie.
int run_request(const conversion_request& request, const draw_function& draw, const wait_function& wait,
                std::ostream& out, identity_trust trust);

// Writes errmsg.log in the working directory, replaced where it can be, else in place, else the
// line goes to standard error; the line ends as text lines end on the platform.
log_outcome write_error_log(job_disk& disk, const log_entry& entry);

// The real draw: one value of the platform's random device seeds ranlux48, which draws from [3, 18].
int draw_check_value();

// The real wait.
void wait_for(std::chrono::milliseconds duration);

// The part file's stem: the file name without its extension (a leading dot never starts one,
// "." and ".." have none); where `colon_ends_name`, the file name ends at its first colon.
std::string part_file_stem(std::string file_name, bool colon_ends_name);

}  // namespace prtconv
