// The job's one seam: everything it reads of the disk and every file it writes, errmsg.log and standard error included.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "conversion/file_system.hpp"
#include "conversion/stale_entry.hpp"

namespace prtconv {

// Names a folder that a disk holds open for the job: the real disk's folder_handle, or whatever a
// test's disk makes of it. Empty where the folder did not open.
struct folder_token {
    int id = -1;
    explicit operator bool() const { return id >= 0; }
};

// What the job asks of the disk. The real one is the platform's rooms (real_disk); a test's own
// answers as told, without touching a disk.
class job_disk {
public:
    job_disk() = default;
    job_disk(const job_disk&) = delete;
    job_disk& operator=(const job_disk&) = delete;
    job_disk(job_disk&&) = delete;
    job_disk& operator=(job_disk&&) = delete;
    virtual ~job_disk() = default;

    // What a path names, following links or not: file_type::not_found, with `ec` set, where it names nothing.
    virtual std::filesystem::file_status status(const std::filesystem::path& path, std::error_code& ec) = 0;
    virtual std::filesystem::file_status link_status(const std::filesystem::path& path, std::error_code& ec) = 0;
    // The input file's own name in its folder (on Windows the long name behind a short one).
    virtual std::filesystem::path real_file_name(const std::filesystem::path& input_path) = 0;
    // Whether programs would reach a device, not a file, by this name (Windows' reserved names).
    virtual bool names_a_device(const std::filesystem::path& path) = 0;

    // Opens a folder to work in, held open as long as the disk lives; an empty token, with `ec` set,
    // where it does not open.
    virtual folder_token open_folder(const std::filesystem::path& path, std::error_code& ec) = 0;
    // What dead runs left in the folder; nothing fails.
    virtual void sweep_leftovers(folder_token folder) = 0;
    virtual stale_outcome remove_stale(folder_token folder, const std::filesystem::path& name,
                                       const std::filesystem::path& input_path) = 0;
    virtual delivery_outcome deliver_copy(const std::filesystem::path& input_path, folder_token folder,
                                          const std::filesystem::path& name) = 0;

    // errmsg.log's ways, in the order they are tried: a new file given the name, the existing file
    // written in place, the line on standard error.
    virtual std::error_code replace_file(const std::filesystem::path& target, std::string_view bytes) = 0;
    virtual std::error_code overwrite_in_place(const std::filesystem::path& target, std::string_view bytes) = 0;
    virtual void write_standard_error(std::string_view line) = 0;
};

// The platform's rooms and the process's standard error; `trust` as remove_stale takes it.
std::unique_ptr<job_disk> real_disk(identity_trust trust);

}  // namespace prtconv
