// Linux paths and names: command-line text is the path itself, and the standard library's queries answer.
#include "conversion/file_system.hpp"

namespace prtconv {

namespace fs = std::filesystem;

const bool file_name_ends_at_colon = false;
const std::string_view text_line_end = "\n";

fs::path path_from_text(const std::string& text) { return {text}; }

std::string error_text(const std::error_code& ec) { return ec.message(); }

fs::file_status path_status(const fs::path& path, std::error_code& ec) { return fs::status(path, ec); }
fs::file_status path_link_status(const fs::path& path, std::error_code& ec) { return fs::symlink_status(path, ec); }
bool names_a_device(const fs::path& /*path*/) { return false; }

fs::path real_file_name(const fs::path& input_path) { return input_path.filename(); }

}  // namespace prtconv
