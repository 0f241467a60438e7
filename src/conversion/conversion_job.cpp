// The conversion job: checks, stale-file removal, simulated processing and delivery of the part file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "conversion/conversion.hpp"
#include "conversion/file_system.hpp"
#include "conversion/leftovers.hpp"

namespace prtconv {

namespace fs = std::filesystem;

namespace {

int log_file_system_error(const std::error_code& ec) {
    return write_error_log(std::string(messages::file_system_error) + ": " + error_text(ec), true);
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

disk_operations real_disk(identity_trust trust) {
    disk_operations disk;
    disk.status = path_status;
    disk.link_status = path_link_status;
    disk.real_file_name = real_file_name;
    disk.names_a_device = names_a_device;
    disk.open_folder = open_folder;
    disk.sweep_leftovers = sweep_leftovers;
    disk.remove_stale = [trust](const folder_handle& folder, const fs::path& name, const fs::path& input) {
        return remove_stale(folder, name, input, trust);
    };
    disk.deliver_copy = deliver_copy;
    return disk;
}

int run_conversion(const std::string& input_text, const std::string& output_text, const draw_function& draw,
                   const wait_function& wait, std::ostream& out, identity_trust trust) {
    return run_conversion(path_from_text(input_text), path_from_text(output_text), draw, wait, out, real_disk(trust));
}

int run_conversion(const fs::path& input_path, const fs::path& output_path, const draw_function& draw,
                   const wait_function& wait, std::ostream& out, const disk_operations& disk) {
    take_over_termination_signals();
    std::error_code ec;

    // A text that ends in a separator names a folder, never a file, whatever the file system makes of it.
    if (input_path.filename().empty()) return write_error_log(std::string(messages::input_not_valid), false);

    // Only a not-found answer means absent; any other failed query is reported as such.
    const fs::file_status input_status = disk.status(input_path, ec);
    if (input_status.type() == fs::file_type::not_found)
        return write_error_log(std::string(messages::input_not_valid), false);
    if (ec) return log_file_system_error(ec);
    if (fs::is_directory(input_status)) return write_error_log(std::string(messages::input_not_valid), false);

    const fs::file_status output_status = disk.status(output_path, ec);
    if (output_status.type() == fs::file_type::not_found)
        return write_error_log(std::string(messages::output_not_valid), true);
    if (ec) return log_file_system_error(ec);
    if (!fs::is_directory(output_status)) return write_error_log(std::string(messages::output_not_valid), true);

    const fs::path name = part_file_name(disk.real_file_name(input_path));
    const fs::path target = output_path / name;
    // A reserved name would make the part file a device to every other program.
    if (disk.names_a_device(target)) return write_error_log(std::string(messages::output_write_failed), true);

    // Opened once for the steps below. A folder that cannot be opened fails each of them where it
    // would have failed on its own: the stale part file's removal, else the delivery after the draw.
    std::error_code folder_error;
    const folder_handle folder = disk.open_folder(output_path, folder_error);

    // What runs that died without cleaning up (SIGKILL, a power cut) left goes first, so that an entry one held
    // aside has its name back and is handled as any stale part file.
    if (folder) disk.sweep_leftovers(folder);

    const fs::file_status target_status = disk.link_status(target, ec);
    if (ec && target_status.type() != fs::file_type::not_found) return log_file_system_error(ec);
    if (target_status.type() != fs::file_type::not_found) {
        // A folder of the caller's is never removed, and no part file can take its place.
        if (target_status.type() == fs::file_type::directory)
            return write_error_log(std::string(messages::output_write_failed), true);
        const stale_result stale = folder ? disk.remove_stale(folder, name, input_path).result : stale_result::failed;
        if (stale == stale_result::is_input) return write_error_log(std::string(messages::same_file), true);
        if (stale == stale_result::failed) return write_error_log(std::string(messages::output_write_failed), true);
    }

    const int check_value = draw();
    if (check_value <= 5) return write_error_log(std::string(messages::simulated_failure), false);
    wait(std::chrono::milliseconds(std::chrono::seconds(check_value)));

    const delivery_outcome delivered =
        folder ? disk.deliver_copy(input_path, folder, name) : delivery_outcome{fault::output, folder_error};
    if (delivered.where == fault::input) return write_error_log(std::string(messages::input_read_failed), true);
    if (delivered.where == fault::output) return write_error_log(std::string(messages::output_write_failed), true);

    out << "file copied !\n"
        << "random check " << check_value << " !\n";
    return 0;
}

}  // namespace prtconv
