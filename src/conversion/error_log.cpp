// errmsg.log: the one-line failure report that the caller reads from its working directory.
#include <iostream>

#include "conversion/conversion.hpp"
#include "conversion/file_system.hpp"

namespace prtconv {

int write_error_log(std::string message, bool is_error) {
    message.insert(0, is_error ? "error " : "warning ");
    const std::string& line = message;
    // Relative to the working directory, so a long or non-ASCII directory name needs no conversion.
    const std::string bytes = line + std::string(text_line_end);
    std::error_code ec;
    const bool is_link = path_link_status("errmsg.log", ec).type() == std::filesystem::file_type::symlink;
    if (!is_link && !deliver_bytes("errmsg.log", bytes)) return 0;
    // Where the file cannot be replaced it may still be written.
    if (!overwrite_in_place("errmsg.log", bytes)) return 0;
    // The caller cannot learn of this failure from the log, so it goes to the console instead.
    std::cerr << line << std::endl;
    return 1;
}

}  // namespace prtconv
