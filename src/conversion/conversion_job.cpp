// The conversion job: checks, the sweep, stale-file removal, simulated processing and delivery of the part file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "conversion/conversion.hpp"
#include "conversion/file_system.hpp"
#include "conversion/job_disk.hpp"

namespace prtconv {

namespace fs = std::filesystem;

namespace {

log_entry warning(std::string_view message) { return {false, std::string(message)}; }
log_entry error(std::string_view message) { return {true, std::string(message)}; }
log_entry file_system_error(const std::error_code& ec) {
    return error(std::string(messages::file_system_error) + ": " + error_text(ec));
}

// The one place a failure becomes a status: 1 only where the caller cannot read it from errmsg.log.
int report(job_disk& disk, const log_entry& line) {
    return write_error_log(disk, line) == log_outcome::on_standard_error ? 1 : 0;
}

// The input's file name cut where part_file_stem cuts it, plus ".prt"; the cut is found on a copy
// that holds only the dots and colons, so that no character is lost to the narrow encoding.
fs::path part_file_name(const fs::path& input_name) {
    const auto& name = input_name.native();
    std::string marks(name.size(), '_');
    for (std::size_t i = 0; i < name.size(); ++i)
        if (name[i] == '.' || name[i] == ':') marks[i] = static_cast<char>(name[i]);
    fs::path part(name.substr(0, part_file_stem(marks, file_name_ends_at_colon).size()));
    return part += ".prt";
}

}  // namespace

std::string part_file_stem(std::string file_name, bool colon_ends_name) {
    if (colon_ends_name) {
        const auto colon = file_name.find(':');
        if (colon != std::string::npos) file_name.resize(colon);
    }
    if (file_name == "." || file_name == "..") return file_name;
    const auto dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return file_name;
    file_name.resize(dot);
    return file_name;
}

int draw_check_value() {
    std::random_device device;
    std::ranlux48 engine(static_cast<std::uint32_t>(device()));
    std::uniform_int_distribution<int> distribution(3, 18);
    return distribution(engine);
}

void wait_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

int run_request(const conversion_request& request, const draw_function& draw, const wait_function& wait,
                std::ostream& out, identity_trust trust) {
    return run_conversion(request, draw, wait, out, *real_disk(trust));
}

int run_conversion(const conversion_request& request, const draw_function& draw, const wait_function& wait,
                   std::ostream& out, job_disk& disk) {
    if (request.unnamed) return report(disk, file_system_error(request.unnamed));
    const fs::path& input_path = request.input;
    const fs::path& output_path = request.output;
    std::error_code ec;

    // A text that ends in a separator names a folder, never a file, whatever the file system makes of it.
    if (input_path.filename().empty()) return report(disk, warning(messages::input_not_valid));

    // Only a not-found answer means absent; any other failed query is reported as such.
    const fs::file_status input_status = disk.status(input_path, ec);
    if (input_status.type() == fs::file_type::not_found) return report(disk, warning(messages::input_not_valid));
    if (ec) return report(disk, file_system_error(ec));
    if (fs::is_directory(input_status)) return report(disk, warning(messages::input_not_valid));

    const fs::file_status output_status = disk.status(output_path, ec);
    if (output_status.type() == fs::file_type::not_found) return report(disk, error(messages::output_not_valid));
    if (ec) return report(disk, file_system_error(ec));
    if (!fs::is_directory(output_status)) return report(disk, error(messages::output_not_valid));

    const fs::path name = part_file_name(disk.real_file_name(input_path));
    const fs::path target = output_path / name;
    // A reserved name would make the part file a device to every other program.
    if (disk.names_a_device(target)) return report(disk, error(messages::output_write_failed));

    // Opened once for the steps below. A folder that cannot be opened fails each of them where it
    // would have failed on its own: the stale part file's removal, else the delivery after the draw.
    std::error_code folder_error;
    const folder_token folder = disk.open_folder(output_path, folder_error);

    // What runs that died without cleaning up (SIGKILL, a power cut) left goes first, so that an entry one held
    // aside has its name back and is handled as any stale part file.
    if (folder) disk.sweep_leftovers(folder);

    const fs::file_status target_status = disk.link_status(target, ec);
    if (ec && target_status.type() != fs::file_type::not_found) return report(disk, file_system_error(ec));
    if (target_status.type() != fs::file_type::not_found) {
        // A folder of the caller's is never removed, and no part file can take its place.
        if (target_status.type() == fs::file_type::directory) return report(disk, error(messages::output_write_failed));
        const stale_result stale = folder ? disk.remove_stale(folder, name, input_path).result : stale_result::failed;
        if (stale == stale_result::is_input) return report(disk, error(messages::same_file));
        if (stale == stale_result::failed) return report(disk, error(messages::output_write_failed));
    }

    const int check_value = draw();
    if (check_value <= 5) return report(disk, warning(messages::simulated_failure));
    wait(std::chrono::milliseconds(std::chrono::seconds(check_value)));

    const delivery_outcome delivered =
        folder ? disk.deliver_copy(input_path, folder, name) : delivery_outcome{fault::output, folder_error};
    if (delivered.where == fault::input) return report(disk, error(messages::input_read_failed));
    if (delivered.where == fault::output) return report(disk, error(messages::output_write_failed));

    out << "file copied !\n"
        << "random check " << check_value << " !\n";
    return 0;
}

}  // namespace prtconv
