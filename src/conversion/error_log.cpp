// errmsg.log: the one-line failure report that the caller reads from its working directory.
#include <filesystem>
#include <string>
#include <system_error>

#include "conversion/conversion.hpp"
#include "conversion/file_system.hpp"
#include "conversion/job_disk.hpp"

namespace prtconv {

log_outcome write_error_log(job_disk& disk, const log_entry& entry) {
    const std::string line = (entry.is_error ? "error " : "warning ") + entry.message;
    const std::string bytes = line + std::string(text_line_end);
    // Relative to the working directory, so a long or non-ASCII directory name needs no conversion.
    const std::filesystem::path log_file("errmsg.log");
    std::error_code ec;
    // What the caller put in its place stays: through a link the line goes to the file it leads to,
    // and a FIFO or device gets it as it stands.
    const std::filesystem::file_type kind = disk.link_status(log_file, ec).type();
    const bool kept = kind == std::filesystem::file_type::symlink || kind == std::filesystem::file_type::fifo ||
                      kind == std::filesystem::file_type::character || kind == std::filesystem::file_type::block;
    if (!kept && !disk.replace_file(log_file, bytes)) return log_outcome::replaced;
    // Where the folder refuses a new file or the name cannot be replaced, the existing file may
    // still be writable; a line read as current must never be a previous run's.
    if (!disk.overwrite_in_place(log_file, bytes)) return log_outcome::written_in_place;
    // The caller cannot learn of this failure from the log, so it goes to the console instead.
    disk.write_standard_error(line);
    return log_outcome::on_standard_error;
}

}  // namespace prtconv
